// The relay from a module channel to a hub stream: the lag rule, the transform, and the spawn.
#include "broker-core/src/events/relay.h"

#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace broker_core::events {
namespace {

namespace rt = foundation::runtime;
using nlohmann::json;
using namespace std::chrono_literals;

// Everything a receiver holds right now.
std::vector<json> drain(EnvelopeReceiver& rx) {
  std::vector<json> out;
  for (;;) {
    auto r = rx.try_recv();
    if (!r) break;
    out.push_back(**r);
  }
  return out;
}

std::vector<std::string> names(const std::vector<json>& envelopes) {
  std::vector<std::string> out;
  for (const auto& e : envelopes) out.push_back(e.at("event").get<std::string>());
  return out;
}

class RelayTest : public ::testing::Test {
 protected:
  rt::Runtime rt_{2};
  rt::ManualClock clock_{*foundation::time::parse_rfc3339("2026-03-05T04:07:09.5Z")};
};

TEST_F(RelayTest, ALagBecomesOneResyncThenTheNewestRecordsInOrder) {
  auto channel = new_module_channel(4);
  auto stream = rt::broadcast::channel<Envelope>(64).first;
  auto out = stream.subscribe();
  auto in = channel.subscribe();
  for (int i = 1; i <= 10; ++i) publish_event(channel, "market_data", {{"n", i}}, clock_);
  { auto gone = std::move(channel); }  // the relay ends once it has forwarded what is left

  rt_.block_on(relay_events(std::move(in), stream, pass_through));

  auto got = drain(out);
  ASSERT_EQ(names(got), (std::vector<std::string>{"resync_required", "market_data", "market_data",
                                                  "market_data", "market_data"}));
  EXPECT_EQ(got[0].at("data"), json::object());
  EXPECT_NE(got[0].at("ts"), "2026-03-05T04:07:09.500+00:00");  // stamped when it is sent
  EXPECT_TRUE(got[0].at("ts").get<std::string>().ends_with("+00:00"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[1 + i].at("data").at("n"), 7 + i);
    EXPECT_EQ(got[1 + i].at("ts"), "2026-03-05T04:07:09.500+00:00");  // the record's own
  }
}

TEST_F(RelayTest, EachRecordBecomesWhatTheTransformYields) {
  auto channel = new_module_channel();
  auto stream = rt::broadcast::channel<Envelope>(64).first;
  auto out = stream.subscribe();
  auto in = channel.subscribe();
  struct Case {
    const char* name;
    std::optional<json> forwarded;  // the envelope on the stream, or none
  } cases[] = {
      {"position", std::nullopt},
      {"order", json{{"data", {{"n", 1}}}, {"event", "order"}, {"ts", "rewritten"}}},
      {"notification", json{{"data", {{"n", 2}}},
                            {"event", "notification"},
                            {"ts", "2026-03-05T04:07:09.500+00:00"}}},
  };
  int n = 0;
  for (const auto& c : cases) publish_event(channel, c.name, {{"n", n++}}, clock_);
  { auto gone = std::move(channel); }

  RelayTransform transform = [](const Event& e) -> std::optional<json> {
    if (e.event == "position") return std::nullopt;
    if (e.event == "order") return json{{"data", e.data}, {"event", "order"}, {"ts", "rewritten"}};
    return pass_through(e);
  };
  rt_.block_on(relay_events(std::move(in), stream, transform));

  std::vector<json> expected;
  for (const auto& c : cases) {
    if (c.forwarded) expected.push_back(*c.forwarded);
  }
  EXPECT_EQ(drain(out), expected);
}

TEST_F(RelayTest, SpawnedRelaysMissNothingSentAfterTheSpawnAndEndWithTheirChannel) {
  auto market = new_module_channel();
  auto trading = new_module_channel();
  auto hub = new_event_hub({});
  auto market_out = hub.market.subscribe();
  auto trading_out = hub.trading.subscribe();
  auto relays = spawn_event_relays(rt_.executor(), {{market, hub.market}, {trading, hub.trading}},
                                   pass_through);
  // Sent before the relay tasks had a chance to run.
  publish_event(market, "market_data", {{"n", 1}}, clock_);
  publish_event(trading, "order", {{"n", 2}}, clock_);
  market = EventSender();
  trading = EventSender();
  for (auto& relay : relays) EXPECT_TRUE(rt_.block_on(rt::timeout(5s, relay.join())));
  EXPECT_EQ(names(drain(market_out)), (std::vector<std::string>{"market_data"}));
  EXPECT_EQ(names(drain(trading_out)), (std::vector<std::string>{"order"}));
}

TEST_F(RelayTest, RecordsWithoutClientsAreDroppedQuietly) {
  auto channel = new_module_channel();
  auto stream = rt::broadcast::channel<Envelope>(8).first;  // nobody subscribed
  auto in = channel.subscribe();
  publish_event(channel, "order", {}, clock_);
  { auto gone = std::move(channel); }
  rt_.block_on(relay_events(std::move(in), stream, pass_through));  // ends without failing
  EXPECT_EQ(stream.receiver_count(), 0u);
}

TEST_F(RelayTest, OnlyARecordThatFindsAClientIsMadeIntoAnEnvelope) {
  for (const bool client : {false, true}) {
    auto channel = new_module_channel();
    auto stream = rt::broadcast::channel<Envelope>(8).first;
    std::optional<EnvelopeReceiver> out;
    if (client) out = stream.subscribe();
    auto in = channel.subscribe();
    publish_event(channel, "order", {{"n", 1}}, clock_);
    publish_event(channel, "order", {{"n", 2}}, clock_);
    { auto gone = std::move(channel); }
    int made = 0;
    RelayTransform counting = [&made](const Event& e) {
      ++made;
      return pass_through(e);
    };
    rt_.block_on(relay_events(std::move(in), stream, counting));
    EXPECT_EQ(made, client ? 2 : 0) << client;
    if (client) EXPECT_EQ(drain(*out).size(), 2u);
  }
}

TEST_F(RelayTest, ADrainedRelayForwardsWhatItsChannelHeldThenEndsWhileItsSendersLive) {
  auto channel = new_module_channel();
  auto stream = rt::broadcast::channel<Envelope>(4096).first;
  auto out = stream.subscribe();
  rt::TaskGroup group;
  rt::CancellationToken drain_token;
  auto relays =
      spawn_event_relays(group, rt_.executor(), {{channel, stream}}, pass_through, drain_token);
  ASSERT_EQ(relays.size(), 1u);
  // Idle: the relay waits for records and for the drain together, and a record wakes it.
  publish_event(channel, "order", {{"n", 0}}, clock_);
  std::vector<json> got;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.empty() && std::chrono::steady_clock::now() < deadline) {
    got = drain(out);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(got.size(), 1u);
  // A burst published just before the drain is asked for still goes out, all of it, in order,
  // although the channel's sender (as a back end's state holds it) is still alive.
  for (int i = 1; i <= 2000; ++i) publish_event(channel, "order", {{"n", i}}, clock_);
  drain_token.cancel();
  ASSERT_TRUE(rt_.block_on(rt::timeout(5s, relays[0].join())));
  for (auto& e : drain(out)) got.push_back(std::move(e));
  ASSERT_EQ(got.size(), 2001u);
  for (int i = 0; i <= 2000; ++i) EXPECT_EQ(got[i].at("data").at("n"), i);
  // Published after the relay ended: not forwarded.
  publish_event(channel, "order", {{"n", -1}}, clock_);
  EXPECT_TRUE(drain(out).empty());
}

TEST_F(RelayTest, AnIdleRelayEndsAtOnceWhenDrained) {
  auto channel = new_module_channel();
  auto stream = rt::broadcast::channel<Envelope>(8).first;
  rt::TaskGroup group;
  rt::CancellationToken drain_token;
  auto relays =
      spawn_event_relays(group, rt_.executor(), {{channel, stream}}, pass_through, drain_token);
  std::this_thread::sleep_for(20ms);  // waiting on an empty channel
  drain_token.cancel();
  EXPECT_TRUE(rt_.block_on(rt::timeout(1s, relays[0].join())));
}

TEST_F(RelayTest, ALingeringRelayForwardsEveryRecordOfSeveralPublishersInTheirOrder) {
  // Rounds of bursts from four threads, each started at a random moment within three lingers, so
  // that records come while the relay forwards, while it lingers and just as it goes back to
  // waiting on its channel. Each round must arrive whole before the next is sent: no later
  // record wakes a relay that missed the last ones.
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  auto market = new_module_channel();
  auto trading = new_module_channel();
  auto market_stream = rt::broadcast::channel<Envelope>(8).first;
  auto stream = rt::broadcast::channel<Envelope>(kThreads * kRounds * 10 + 1).first;
  auto out = stream.subscribe();
  rt::TaskGroup group;
  rt::CancellationToken drain_token;
  auto relays =
      spawn_event_relays(group, rt_.executor(), {{market, market_stream}, {trading, stream}},
                         pass_through, drain_token);
  ASSERT_EQ(relays.size(), 2u);
  const auto spread_us = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::microseconds>(kTradingRelayLinger * 3).count());
  std::vector<int> sent(kThreads, 0);
  std::vector<json> got;
  std::size_t total = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> publishers;
    for (int t = 0; t < kThreads; ++t) {
      const unsigned seed = static_cast<unsigned>(round * kThreads + t);
      publishers.emplace_back([&trading, &sent, t, seed, spread_us, this] {
        std::mt19937 random(seed);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % spread_us));
        const int burst = static_cast<int>(random() % 10) + 1;
        for (int b = 0; b < burst; ++b) {
          publish_event(trading, "order", {{"n", sent[t]++}, {"t", t}}, clock_);
        }
      });
    }
    for (auto& p : publishers) p.join();
    total = 0;
    for (int n : sent) total += static_cast<std::size_t>(n);
    ASSERT_TRUE(testing_support::eventually([&] {
      for (auto& e : drain(out)) got.push_back(std::move(e));
      return got.size() >= total;
    })) << "round "
        << round << ": " << got.size() << " of " << total;
  }
  ASSERT_EQ(got.size(), total);
  std::vector<int> next(kThreads, 0);
  for (const auto& e : got) {
    const int t = e.at("data").at("t").get<int>();
    ASSERT_EQ(e.at("data").at("n").get<int>(), next[t]) << "publisher " << t;
    ++next[t];
  }
  drain_token.cancel();
  for (auto& relay : relays) EXPECT_TRUE(rt_.block_on(rt::timeout(5s, relay.join())));
}

TEST_F(RelayTest, ADrainedLingeringRelayForwardsABurstSentJustBeforeTheDrain) {
  auto channel = new_module_channel();
  auto stream = rt::broadcast::channel<Envelope>(4096).first;
  auto out = stream.subscribe();
  rt::CancellationToken drain_token;
  auto relay = rt::spawn(
      rt_.executor(), relay_events(channel.subscribe(), stream, pass_through, drain_token, 50ms));
  publish_event(channel, "order", {{"n", 0}}, clock_);
  std::vector<json> got;
  ASSERT_TRUE(testing_support::eventually([&] {
    got = drain(out);
    return !got.empty();
  }));
  // The relay lingers now: the burst wakes nobody, and the drain finds it still held.
  for (int i = 1; i <= 2000; ++i) publish_event(channel, "order", {{"n", i}}, clock_);
  drain_token.cancel();
  ASSERT_TRUE(rt_.block_on(rt::timeout(5s, relay.join())));
  for (auto& e : drain(out)) got.push_back(std::move(e));
  ASSERT_EQ(got.size(), 2001u);
  for (int i = 0; i <= 2000; ++i) EXPECT_EQ(got[i].at("data").at("n"), i);
}

}  // namespace
}  // namespace broker_core::events
