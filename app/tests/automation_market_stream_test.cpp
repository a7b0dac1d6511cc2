// The automation engine's market stream, over a real socket against the fake local API, with
// manual wall and monotonic clocks: what each event writes into the price state, how a
// connection opens, ends and is opened again, and that no frame is lost to the read limit.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/automation/market_stream.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "testing/fakes/local-api/fake_local_api.h"

namespace app::automation {
namespace {

using namespace std::chrono_literals;
using testing::fakes::FakeLocalApi;
using testing::fakes::LocalApiBroker;
namespace rt = foundation::runtime;
namespace net = foundation::net;
using Json = nlohmann::json;

const rt::SystemTime kStart =
    rt::SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 5).time_since_epoch()) + 4h;

// Waits for a condition another thread brings about; false after `limit`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One engine stream against one fake local API, with manual clocks.
class Rig {
 public:
  ~Rig() { stop(); }

  void start(LocalApiLimits limits = {}) {
    MarketSocketOptions options;
    options.limits = limits;
    options.clock = mono;
    options.wall = wall;
    task = rt::spawn(rt.executor(),
                     run_automation_market_socket(fake.token(), fake.port(), prices, options));
  }
  void stop() {
    if (!task.valid()) return;
    task.abort();
    (void)rt.block_on(task.join());
    task = {};
  }

  template <class F>
  auto read(F f) {
    std::lock_guard lk(prices->mu);
    return f(*prices);
  }
  bool connected() {
    return read([](PriceState& p) { return p.connected; });
  }
  std::uint64_t epoch() {
    return read([](PriceState& p) { return p.connection_epoch; });
  }
  std::optional<double> tick(std::uint32_t token) {
    return read([token](PriceState& p) -> std::optional<double> {
      auto it = p.ticks.find(token);
      if (it == p.ticks.end()) return std::nullopt;
      return it->second.price;
    });
  }

  // Pushes a tick of a token no case uses and waits until it is stored: every frame pushed
  // before it has been handled by then.
  void settle() {
    sentinel_price += 1.0;
    ASSERT_EQ(
        fake.push_event("market_data", {{"instrument_id", kSentinel}, {"price", sentinel_price}}),
        1u);
    ASSERT_TRUE(eventually([&] { return tick(kSentinel) == sentinel_price; }));
  }

  void connect(LocalApiLimits limits = {}) {
    start(limits);
    ASSERT_TRUE(eventually([&] { return connected(); }));
    ASSERT_TRUE(fake.wait_for_streams(1, 5s));
    settle();
  }

  static constexpr std::uint32_t kSentinel = 999'999;
  double sentinel_price = 1000.0;
  // Declared in this order so that the task ends before the fake and the runtime go.
  std::shared_ptr<rt::ManualClock> wall = std::make_shared<rt::ManualClock>(kStart);
  std::shared_ptr<rt::ManualMonotonicClock> mono = std::make_shared<rt::ManualMonotonicClock>();
  FakeLocalApi fake{LocalApiBroker::Zerodha, std::string(testing::fakes::kFakeSessionToken), wall};
  std::shared_ptr<PriceState> prices = std::make_shared<PriceState>();
  rt::Runtime rt{4};
  rt::JoinHandle<void> task;
};

class MarketStreamTest : public ::testing::Test, public Rig {};

TEST_F(MarketStreamTest, EventsWrittenIntoThePriceState) {
  connect();
  const auto upgrades = fake.server().requests();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].target(), "/ws/market?session=" + fake.token());
  EXPECT_EQ(upgrades[0].headers.get("host"), "127.0.0.1:" + std::to_string(fake.port()));

  struct Case {
    std::string name;
    Json token;
    Json price;
    std::chrono::milliseconds age;        // of the envelope's ts; negative: in the future
    std::optional<std::uint32_t> stored;  // the token it is stored under
  };
  const std::vector<Case> ticks = {
      {"a text with a plus", "+42", 101.5, 0ms, 42},
      {"an integer", 43, 12, 0ms, 43},
      {"zero", "0", 10.0, 0ms, {}},
      {"negative text", "-5", 10.0, 0ms, {}},
      {"beyond 32 bits", "4294967296", 10.0, 0ms, {}},
      {"the largest token", 4294967295u, 10.0, 0ms, 4294967295u},
      {"a fraction", 1.5, 10.0, 0ms, {}},
      {"a lone plus", "+", 10.0, 0ms, {}},
      {"price zero", 101, 0.0, 0ms, {}},
      {"price negative", 102, -1.0, 0ms, {}},
      {"price as text", 103, "101.5", 0ms, {}},
      {"price null", 104, nullptr, 0ms, {}},
      {"999 ms old", 105, 55.0, 999ms, 105},
      {"exactly a second old", 106, 55.0, 1000ms, 106},
      {"1.5 s old", 107, 55.0, 1500ms, {}},
      {"2 s in the future", 108, 55.0, -2000ms, {}},
  };
  for (const auto& k : ticks) {
    SCOPED_TRACE(k.name);
    const auto count = read([](PriceState& p) { return p.ticks.size(); });
    fake.push_event("market_data", {{"instrument_id", k.token}, {"price", k.price}, {"tick", {}}},
                    wall->now() - k.age);
    settle();
    EXPECT_EQ(read([](PriceState& p) { return p.ticks.size(); }), count + (k.stored ? 1 : 0));
    if (k.stored) {
      EXPECT_EQ(tick(*k.stored), k.price.get<double>());
    }
  }
  // The stamp is the envelope's, not one inside the data.
  fake.push_event("market_data", {{"instrument_id", 300}, {"price", 9.0}, {"ts", "x"}},
                  wall->now() - 5s);
  settle();
  EXPECT_FALSE(tick(300).has_value());

  // Spot values, by the index name in upper case; no freshness test.
  fake.push_event("spot_update", {{"index", "nifty"}, {"spot", 22010.5}}, wall->now() - 1h);
  fake.push_event("spot_update", {{"index", "BANKNIFTY"}, {"spot", 0}});
  fake.push_event("spot_update", {{"index", 7}, {"spot", 1.0}});
  settle();
  read([](PriceState& p) {
    ASSERT_EQ(p.keyed_prices.size(), 1u);
    EXPECT_EQ(p.keyed_prices.at("NIFTY").price, 22010.5);
    EXPECT_EQ(p.keyed_prices.at("NIFTY").received, rt::TimePoint{} + 1h);
  });

  // Chains: an ATM update for a chain never snapshotted changes nothing; after a snapshot it
  // replaces only the ATM strike; a snapshot without rows acts as an update.
  const Json rows = Json::array({{{"strike", 22000}, {"ce_id", 41422}, {"pe_id", 41423}}});
  const ChainKey key{"NIFTY", "2026-03-26"};
  fake.push_event("atm_strike_update",
                  {{"index", "nifty"}, {"expiry", "2026-03-26"}, {"atm_strike", 22000}});
  settle();
  EXPECT_TRUE(read([](PriceState& p) { return p.stream_chains.empty(); }));
  const Json snapshot = {{"index", "nifty"},
                         {"expiry", "2026-03-26"},
                         {"rows", rows},
                         {"atm_strike", 22000},
                         {"synthetic_futures", nullptr}};
  fake.push_event("option_chain_snapshot", snapshot);
  fake.push_event("atm_strike_update",
                  {{"index", "NIFTY"}, {"expiry", "2026-03-26"}, {"atm_strike", 22050}});
  settle();
  Json expected = snapshot;
  expected["atm_strike"] = 22050;
  EXPECT_EQ(read([&](PriceState& p) { return p.stream_chains.at(key); }), expected);
  fake.push_event("option_chain_snapshot", {{"index", "NIFTY"}, {"expiry", "2026-03-26"}});
  settle();
  expected["atm_strike"] = nullptr;
  EXPECT_EQ(read([&](PriceState& p) { return p.stream_chains.at(key); }), expected);
  // Another expiry is another chain; an expiry is kept as written.
  fake.push_event("option_chain_snapshot",
                  {{"index", "NIFTY"}, {"expiry", "26-Mar-2026"}, {"rows", Json::array()}});
  settle();
  EXPECT_EQ(read([](PriceState& p) { return p.stream_chains.size(); }), 2u);

  // Frames that change nothing and keep the connection: other events, text that is not JSON, a
  // binary frame, and connection_status with anything but false.
  const auto before = read([](PriceState& p) { return p.ticks.size(); });
  fake.push_event("option_chain_delta", {{"instrument_id", 500}, {"price", 1.0}});
  fake.push_event("heartbeat", Json::object());
  fake.push_frame(net::Message::text("{not json"));
  fake.push_frame(
      net::Message::text(R"({"event":"market_data","data":{"instrument_id":501,)"
                         R"("price":1.0},"ts":"2026-03-05T04:00:00+00:00","x":1,"x":2})"));
  fake.push_frame(net::Message::binary(R"({"event":"market_data"})"));
  fake.push_event("connection_status", {{"connected", true}});
  fake.push_event("connection_status", {{"connected", "false"}});
  fake.push_event("connection_status", {{"connected", nullptr}});
  fake.push_event("connection_status", Json::object());
  settle();
  EXPECT_EQ(read([](PriceState& p) { return p.ticks.size(); }), before);
  EXPECT_EQ(epoch(), 0u);
  EXPECT_TRUE(connected());
  EXPECT_EQ(fake.server().requests().size(), 1u);
}

// A Ping is answered once, with its payload, by the socket itself.
TEST_F(MarketStreamTest, PingAnsweredWithItsPayload) {
  connect();
  fake.push_frame(net::Message::ping("are-you-there"));
  settle();
  ASSERT_TRUE(fake.server().wait_for_frames(1, 5s));
  std::vector<std::string> pongs;
  for (const auto& f : fake.server().frames()) {
    if (f.message.kind == net::FrameKind::Pong) pongs.push_back(f.message.data);
  }
  EXPECT_EQ(pongs, std::vector<std::string>{"are-you-there"});
  EXPECT_TRUE(connected());
}

// Each way a connection ends: connected false, the epoch one higher and every map empty before
// the next connection opens, one pause later.
TEST_F(MarketStreamTest, EndOfAConnection) {
  struct Case {
    std::string name;
    std::function<void(MarketStreamTest&)> end;
  };
  const std::vector<Case> cases = {
      {"resync_required",
       [](MarketStreamTest& t) {
         t.fake.push_event("resync_required", {{"reason", "Reconnect for a fresh snapshot"}});
       }},
      {"connection_status false",
       [](MarketStreamTest& t) {
         t.fake.push_event("connection_status", {{"connected", false}});
       }},
      {"close",
       [](MarketStreamTest& t) {
         t.fake.push_frame(net::Message(net::FrameKind::Close, "bye", 1000));
       }},
      {"read error", [](MarketStreamTest& t) { t.fake.drop_stream(); }},
      {"silence",
       [](MarketStreamTest& t) {
         ASSERT_TRUE(t.mono->wait_for_sleepers(1, 5s));
         t.mono->advance(19'999ms);
         t.settle();  // a frame before the limit keeps the connection
         ASSERT_TRUE(t.mono->wait_for_sleepers(1, 5s));
         t.mono->advance(20s);
       }},
  };
  connect();
  std::uint64_t epochs = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake.push_event("market_data", {{"instrument_id", 41422}, {"price", 101.0}});
    fake.push_event("spot_update", {{"index", "NIFTY"}, {"spot", 22000.0}});
    fake.push_event("option_chain_snapshot",
                    {{"index", "NIFTY"}, {"expiry", "2026-03-26"}, {"rows", Json::array()}});
    settle();
    read([](PriceState& p) {
      p.chains[{"NIFTY", "2026-03-26"}] = Json{{"rows", Json::array({1})}};
      EXPECT_EQ(p.stream_chains.size(), 1u);
      EXPECT_EQ(p.keyed_prices.size(), 1u);
    });
    const std::size_t attempts = fake.stream_attempts();

    k.end(*this);
    ASSERT_TRUE(eventually([&] { return epoch() == epochs + 1; }));
    ++epochs;
    ASSERT_TRUE(mono->wait_for_sleepers(1, 5s));  // the pause
    read([](PriceState& p) {
      EXPECT_FALSE(p.connected);
      EXPECT_TRUE(p.ticks.empty());
      EXPECT_TRUE(p.stream_chains.empty());
      EXPECT_TRUE(p.chains.empty());
      EXPECT_TRUE(p.keyed_prices.empty());
    });
    EXPECT_EQ(fake.stream_attempts(), attempts);

    mono->advance(999ms);
    EXPECT_EQ(fake.stream_attempts(), attempts);
    mono->advance(1ms);
    ASSERT_TRUE(eventually([&] { return connected(); }));
    EXPECT_EQ(fake.stream_attempts(), attempts + 1);
    EXPECT_EQ(epoch(), epochs);
    ASSERT_TRUE(fake.wait_for_streams(1, 5s));
    settle();
  }
}

// A refused or unanswered upgrade changes nothing; the next attempt comes one pause later.
TEST(MarketStreamConnectTest, FailedConnectsWaitAndTryAgain) {
  struct Case {
    std::string name;
    std::function<void(FakeLocalApi&)> fault;
  };
  const std::vector<Case> cases = {
      {"refused 401", [](FakeLocalApi& f) { f.refuse_stream(401); }},
      {"refused 503", [](FakeLocalApi& f) { f.refuse_stream(503); }},
      {"never answered", [](FakeLocalApi& f) { f.stall_stream(true); }},
  };
  LocalApiLimits limits;
  limits.connect = 200ms;  // the handshake's own deadline, on the real clock
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Rig r;
    k.fault(r.fake);
    r.start(limits);
    ASSERT_TRUE(eventually([&] { return r.fake.stream_attempts() >= 1; }));
    ASSERT_TRUE(r.mono->wait_for_sleepers(1, 5s));
    EXPECT_EQ(r.fake.stream_attempts(), 1u);
    EXPECT_FALSE(r.connected());
    EXPECT_EQ(r.epoch(), 0u);
    r.mono->advance(1s);
    ASSERT_TRUE(eventually([&] { return r.fake.stream_attempts() >= 2; }));
    ASSERT_TRUE(r.mono->wait_for_sleepers(1, 5s));
    EXPECT_EQ(r.fake.stream_attempts(), 2u);
    EXPECT_FALSE(r.connected());
    // Once the stream answers again, the next attempt connects.
    r.fake.refuse_stream(0);
    r.fake.stall_stream(false);
    r.mono->advance(1s);
    ASSERT_TRUE(eventually([&] { return r.connected(); }));
    EXPECT_EQ(r.epoch(), 0u);
    EXPECT_EQ(r.fake.stream_attempts(), 3u);
  }
}

// A frame that arrives just as the read limit is reached is handled, and the connection goes on.
// The task is held inside the store of frame A (the test holds the price state's lock) while the
// limit passes and frame B reaches the socket, so that the next wait finds both the frame and
// the limit ready at once; which of the two the wait sees first varies, the outcome must not.
TEST_F(MarketStreamTest, AFrameAtTheReadLimitIsNotLost) {
  connect();
  for (std::uint32_t i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    settle();  // everything before is handled; the task is about to wait, or waits
    ASSERT_TRUE(mono->wait_for_sleepers(1, 5s));
    {
      std::unique_lock lk(prices->mu);
      fake.push_event("market_data", {{"instrument_id", 1000 + i}, {"price", 1.0}});
      ASSERT_TRUE(eventually([&] { return mono->sleepers() == 0; }));  // A taken
      mono->advance(20s);
      fake.push_event("market_data", {{"instrument_id", 2000 + i}, {"price", 2.0}});
      const std::string probe = "probe-" + std::to_string(i);
      fake.push_frame(net::Message::ping(probe));
      ASSERT_TRUE(eventually([&] {
        for (const auto& f : fake.server().frames()) {
          if (f.message.kind == net::FrameKind::Pong && f.message.data == probe) return true;
        }
        return false;
      }));  // B is in the socket's inbox: the ping after it was read
    }
    ASSERT_TRUE(eventually([&] { return tick(2000 + i).has_value(); }));
    EXPECT_EQ(tick(1000 + i), 1.0);
    EXPECT_EQ(epoch(), 0u);
    EXPECT_TRUE(connected());
  }
  EXPECT_EQ(fake.stream_attempts(), 1u);
}

}  // namespace
}  // namespace app::automation
