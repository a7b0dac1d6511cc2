// The back-end contract suite: the house's rules, each stated once, run against every back end's
// rig (rig.h). A rule a back end does not follow by design is marked not applicable by its rig,
// with the reason, and reported as such.
#include "testing/contract/rig.h"

#include "broker-core/src/runtime/backend.h"
#include "foundation/src/json/json.h"
#include "quennovar-backend/src/api/orders.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

namespace contract {
namespace {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;

struct RigCase {
  const char* name;
  std::function<std::unique_ptr<Rig>()> make;
};

std::ostream& operator<<(std::ostream& out, const RigCase& c) {
  return out << c.name;
}

class Contract : public ::testing::TestWithParam<RigCase> {
 protected:
  // Why `scenario` does not apply to this back end, as its rig says; nothing when it applies.
  std::optional<std::string> not_applicable(Scenario scenario) {
    rig_ = GetParam().make();
    return rig_->not_applicable(scenario);
  }
  // Starts the rig and signs in; false (with the failure recorded) when that failed.
  bool started() {
    auto up = rig_->start(rt_);
    EXPECT_TRUE(up.has_value()) << up.error();
    if (!up) return false;
    reader_.emplace(rt_, rig_->backend());
    return true;
  }

  // The index of the first event from `from` on that satisfies `wanted`, or a failure naming
  // `what` and the stream's last events.
  std::optional<std::size_t> expect_event(
      std::size_t from, const char* what,
      const std::function<bool(const StreamReader::Event&)>& wanted,
      std::chrono::milliseconds limit) {
    auto at = reader_->wait_for(from, wanted, limit);
    if (!at) {
      std::string seen;
      const auto all = reader_->events();
      for (std::size_t i = all.size() > 12 ? all.size() - 12 : 0; i < all.size(); ++i) {
        seen += "\n  " + std::string(all[i].stream == Stream::Market ? "market " : "trading ") +
                foundation::json::write(all[i].envelope).substr(0, 160);
      }
      ADD_FAILURE() << GetParam().name << ": " << what << " within " << limit.count()
                    << " ms; the last events:" << seen;
    }
    return at;
  }

  // (a) for one feed: down, back, and the news that makes the stream's clients reload.
  void drop_and_expect_back(Stream stream) {
    const char* name = stream == Stream::Market ? "market" : "trading";
    SCOPED_TRACE(name);
    const auto mark = reader_->size();
    ASSERT_TRUE(rig_->drop_feed(stream));
    const auto dropped = std::chrono::steady_clock::now();
    // Each step is looked for even when the one before it did not come, so that one run names
    // every rule the back end breaks.
    auto down = expect_event(
        mark, "connection_status false after the drop",
        [&](const auto& e) { return connection(e, stream, false); }, 15s);
    auto up = expect_event(
        down.value_or(mark), "connection_status true after the drop",
        [&](const auto& e) { return e.at > dropped && connection(e, stream, true); }, 30s);
    ASSERT_TRUE(up);
    const auto news = rig_->reconnect_news(stream);
    (void)expect_event(
        *up, "an event telling clients to reload after the reconnect",
        [&](const auto& e) {
          for (const auto& n : news)
            if (is(e, stream, n)) return true;
          return false;
        },
        15s);
  }

  rt::Runtime rt_{4};
  std::unique_ptr<Rig> rig_;
  std::optional<StreamReader> reader_;
};

// (a) Each feed dropped and back: the stream says so (`connection_status` false, then true) and
// tells its clients what changed in the gap.
TEST_P(Contract, EachFeedDroppedAndBackIsAnnouncedAndMakesClientsReload) {
  if (auto why = not_applicable(Scenario::FeedDroppedAndBack))
    GTEST_SKIP() << "not applicable: " << *why;
  ASSERT_TRUE(started());
  drop_and_expect_back(Stream::Market);
  drop_and_expect_back(Stream::Trading);
}

// (b) A burst of 1,000 quotes a second for 5 s: every quote goes out as its `market_data`, each
// soon after it arrived (a price is published before anything stores it, so none waits for the
// disk).
TEST_P(Contract, EveryQuoteOfABurstIsPublishedWithoutWaiting) {
  if (auto why = not_applicable(Scenario::TickBurst)) GTEST_SKIP() << "not applicable: " << *why;
  ASSERT_TRUE(started());
  std::vector<std::uint32_t> legs;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        auto quoted = rig_->quoted_instruments();
        if (quoted && quoted->size() >= 20) legs = std::move(*quoted);
        return !legs.empty();
      },
      30s))
      << "the back end subscribed no instruments at the fake";
  if (legs.size() > 100) legs.resize(100);
  // 10 messages a second, each with 1,000 / 10 quotes spread over the legs; every price is new.
  const std::size_t per_message = 100;
  std::map<std::pair<std::uint32_t, std::int64_t>, std::chrono::steady_clock::time_point> sent;
  std::int64_t step = 0;
  const auto mark = reader_->size();
  const auto begun = std::chrono::steady_clock::now();
  for (int m = 0; m < 50; ++m) {
    std::this_thread::sleep_until(begun + m * 100ms);
    std::vector<std::pair<std::uint32_t, double>> quotes;
    for (std::size_t i = 0; i < per_message; ++i) {
      const std::int64_t paise = 50000 + 5 * ++step;  // 500.05, 500.10, ...
      const auto leg = legs[i % legs.size()];
      quotes.emplace_back(leg, static_cast<double>(paise) / 100.0);
      sent[{leg, paise}] = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(rig_->push_quotes(quotes));
  }
  // Every quote's market_data, and how long after its push it went out.
  std::vector<std::chrono::milliseconds> delays;
  std::size_t seen = mark;
  std::size_t ours = 0;
  for (int pass = 0; pass < 10 && !sent.empty(); ++pass) {
    std::this_thread::sleep_for(1s);
    const auto events = reader_->events();
    for (; seen < events.size(); ++seen) {
      const auto& e = events[seen];
      if (!is(e, Stream::Market, "market_data")) continue;
      const auto& d = e.envelope["data"];
      if (!d.is_object() || !d["price"].is_number() || !d["instrument_id"].is_number_integer()) {
        continue;
      }
      const auto key = std::pair{d["instrument_id"].get<std::uint32_t>(),
                                 std::llround(d["price"].get<double>() * 100.0)};
      if (std::find(legs.begin(), legs.end(), key.first) != legs.end()) ++ours;
      if (auto it = sent.find(key); it != sent.end()) {
        delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(e.at - it->second));
        sent.erase(it);
      }
    }
  }
  std::printf("%s: %zu market_data events of the burst's instruments after it began\n",
              GetParam().name, ours);
  EXPECT_TRUE(sent.empty()) << sent.size() << " of 5000 quotes never went out as market_data";
  EXPECT_EQ(reader_->lagged(), 0u);
  std::sort(delays.begin(), delays.end());
  ASSERT_FALSE(delays.empty());
  const auto p99 = delays[delays.size() * 99 / 100];
  std::printf("%s: %zu quotes published, p50 %lld ms, p99 %lld ms, max %lld ms\n", GetParam().name,
              delays.size(), static_cast<long long>(delays[delays.size() / 2].count()),
              static_cast<long long>(p99.count()), static_cast<long long>(delays.back().count()));
  EXPECT_LT(p99, 500ms) << "quotes waited before they were published";
}

// (e) Two identical square-offs 50 ms apart (a double click): one exit reaches the broker.
TEST_P(Contract, TwoIdenticalSquareOffsFiftyMillisecondsApartSendOneExit) {
  if (auto why = not_applicable(Scenario::DoubleSquareOff)) {
    GTEST_SKIP() << "not applicable: " << *why;
  }
  ASSERT_TRUE(started());
  std::vector<std::uint32_t> legs;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        auto quoted = rig_->quoted_instruments();
        if (quoted && !quoted->empty()) legs = std::move(*quoted);
        return !legs.empty();
      },
      30s));
  const auto leg = legs.front();
  // A batch of one leg as the front door hands it to the back end (its checks, and a Kotak
  // leg rewritten in Kotak's terms).
  auto order = [&](const char* side, bool exit) {
    nlohmann::ordered_json o = {{"exchange", "NFO"},        {"instrument_token", leg},
                                {"transaction_type", side}, {"product", "NRML"},
                                {"order_type", "MARKET"},   {"quantity", 75},
                                {"validity", "DAY"},        {"market_protection_pct", 5}};
    if (exit) o["exit_position"] = true;
    nlohmann::ordered_json body = {{"orders", nlohmann::ordered_json::array({o})}};
    EXPECT_TRUE(
        quennovar_backend::api::normalize_orders(rig_->kind(), "/api/trading/orders", body));
    foundation::net::Request r("POST", "/api/trading/orders");
    r.headers.set("Content-Type", "application/json");
    r.body = foundation::json::write(body);
    return r;
  };
  // One lot bought and filled: the book holds it.
  const auto mark = reader_->size();
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        auto r = rt_.block_on(rig_->backend().router(order("BUY", false)));
        auto reply = foundation::json::parse(r.body);
        if (r.status == 200 && reply && (*reply)["data"].value("succeeded", 0) == 1) return true;
        std::this_thread::sleep_for(1s);
        return false;
      },
      40s))
      << "the back end took no order";
  auto held = [&](const StreamReader::Event& e) {
    if (!is(e, Stream::Trading, "position")) return false;
    const auto& d = e.envelope["data"];
    const auto& rows = d.is_array() ? d : d.value("positions", nlohmann::json::array());
    for (const auto& row : rows) {
      if (row.value("exchange_instrument_id", 0u) == leg && row.value("net_qty", 0) == 75)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(expect_event(mark, "the bought lot in the position book", held, 30s));

  // The same exit twice, 50 ms apart, as two clicks send it.
  const auto before = rig_->placements();
  ASSERT_TRUE(before);
  auto router = rig_->backend().router;
  auto first = rt::spawn(rt_.executor(), router(order("SELL", true)));
  std::this_thread::sleep_for(50ms);
  auto second = rt::spawn(rt_.executor(), router(order("SELL", true)));
  const auto one = rt_.block_on(first.join());
  const auto two = rt_.block_on(second.join());
  ASSERT_TRUE(one && two);
  std::this_thread::sleep_for(3s);
  const auto after = rig_->placements();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after - *before, 1u) << "first exit: " << one->status << " " << one->body
                                  << "\nsecond exit: " << two->status << " " << two->body;
}

// (c) The stop ends within its deadline; what it had to abort it names, and a sound back end
// leaves nothing to abort.
TEST_P(Contract, TheStopEndsWithinItsDeadlineAndNamesWhatItAborted) {
  if (auto why = not_applicable(Scenario::StopWithinDeadline))
    GTEST_SKIP() << "not applicable: " << *why;
  ASSERT_TRUE(started());
  reader_.reset();
  auto runtime = rig_->release();
  const auto deadline = runtime.stop_deadline;
  const auto begun = std::chrono::steady_clock::now();
  const auto report = rt_.block_on(broker_core::runtime::stop_backend(std::move(runtime)));
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_LE(took, deadline + 1s)
      << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  std::string aborted;
  for (const auto& name : report.aborted) aborted += " \"" + name + "\"";
  EXPECT_TRUE(report.aborted.empty()) << "the stop had to abort:" << aborted;
}

// (h) Every event on both streams, through start-up, live ticks and a reconnect of each feed,
// matches the schema of its name: the front end's own schemas, applied by a Node step.
TEST_P(Contract, EveryEventOnBothStreamsMatchesTheSchemaOfItsName) {
  if (auto why = not_applicable(Scenario::EventsMatchSchemas))
    GTEST_SKIP() << "not applicable: " << *why;
  ASSERT_TRUE(started());
  std::this_thread::sleep_for(3s);
  // Through a reconnect of each feed too; whether the reconnect follows its own rule is (a)'s
  // business, here only what the streams carry counts.
  for (auto stream : {Stream::Market, Stream::Trading}) {
    ASSERT_TRUE(rig_->drop_feed(stream));
    const auto dropped = std::chrono::steady_clock::now();
    (void)reader_->wait_for(
        0, [&](const auto& e) { return e.at > dropped && connection(e, stream, true); }, 30s);
    std::this_thread::sleep_for(1s);
  }
  const auto events = reader_->events();
  const auto path = recording_path() + "/" + rig_->name() + ".jsonl";
  {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& e : events) {
      nlohmann::json line = nlohmann::json::object();
      line["broker"] = rig_->name();
      line["stream"] = e.stream == Stream::Market ? "market" : "trading";
      line["event"] = e.envelope.value("event", "");
      line["data"] = e.envelope.contains("data") ? e.envelope["data"] : nlohmann::json();
      out << foundation::json::write(line) << '\n';
    }
  }
  ASSERT_GT(events.size(), 10u);
  const std::string command =
      "node " HZ_CONTRACT_SOURCE_DIR "/check-events.mjs '" + path + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p)) said += buffer;
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("events match their schemas"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Rigs, Contract,
                         ::testing::Values(RigCase{"Zerodha", zerodha_rig},
                                           RigCase{"Kotak", kotak_rig}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace contract
