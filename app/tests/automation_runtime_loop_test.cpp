// The automation runtime loop against the fake local API over real sockets, its passes stepped
// on the manual monotonic clock (each step moves the clock to the next tick and waits for the
// pass to end).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/src/automation/runtime_loop.h"
#include "app/src/automation/state.h"
#include "app/src/automation/store.h"
#include "foundation/src/json/json.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "platform/tests/temp_env.h"
#include "testing/fakes/local-api/fake_local_api.h"

namespace app::automation {
namespace {

namespace rt = foundation::runtime;
namespace fakes = ::testing::fakes;
using namespace std::chrono_literals;
using nlohmann::json;

// The fake API reports this account unless a test sets another, and the document path is built
// from it, so a journal written by the tests must use the same id to be found.
constexpr std::string_view kAccount = "FA1234";

// Binary mode keeps the bytes as they are, so two reads can be compared exactly; a missing file
// reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls on the real clock, not the manual one, for effects that arrive over sockets. The condition
// is tested before the deadline, so it gets one last look after the final sleep and is tried once
// even with a zero limit.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Gives the request in the form the expected lists use. The body is left out; pins_bodies() reads
// the bodies of the pins requests.
std::string line(const fakes::FakeLocalApi::RecordedRequest& r) {
  return r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query);
}

using Lines = std::vector<std::string>;

// Runs the loop on its own runtime while the test thread moves the manual clock. At the end of
// each pass the callback stores how many requests the fake had recorded, which lets a test wait
// for a pass and later cut the request log into passes.
class RuntimeLoop : public ::testing::Test {
 protected:
  // The pass callback uses mu_, cv_ and marks_, which are destroyed before runtime_, so the task
  // has to be joined while the fixture is still whole.
  void TearDown() override { stop(); }

  RuntimeOptions options() {
    RuntimeOptions o;
    // The loop shares this clock with the fixture, so a tick or a socket pause is over once a test
    // advances it.
    o.clock = clock_;
    o.limits.request = 5s;
    o.limits.read = 24h;  // the manual clock jumps minutes; the stream stays
    // Longer than one 300 ms tick: a dropped stream is still down in the next pass, and a test can
    // bring it back by advancing one second.
    o.limits.pause = 1s;
    o.pass_ended = [this](const std::shared_ptr<PriceState>& prices) {
      // Counted before mu_ is taken, so the call into the fake does not run under the fixture's
      // lock.
      const std::size_t seen = api_.requests().size();
      std::lock_guard lk(mu_);
      prices_ = prices;
      marks_.push_back(seen);
      cv_.notify_all();
    };
    return o;
  }

  // Pass marks are not cleared here, so a second loop in the same test continues the numbering of
  // the first. The earlier handle must have been joined and reset by then.
  void start(RuntimeOptions o) {
    loop_ =
        rt::spawn(runtime_.executor(),
                  run_automation_runtime(api_.token(), tmp_.path(), automation_, api_.port(),
                                         static_cast<std::uint8_t>(api_.broker()), std::move(o)));
  }
  void start() { start(options()); }

  // Aborts and then joins, so the task has ended when this returns. A test that joined the loop
  // itself resets loop_, which makes this a no-op.
  void stop() {
    if (!loop_) return;
    loop_->abort();
    (void)runtime_.block_on(loop_->join());
    loop_.reset();
  }

  std::size_t passes() {
    std::lock_guard lk(mu_);
    return marks_.size();
  }
  // Waits on the count and not on the notification, so a pass that ended before the call is seen
  // too. The 20 s are real time and bound a hang.
  bool wait_passes(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return marks_.size() >= n; });
  }
  // Moves the clock on by `d` (the next tick by default) and waits for the pass it starts.
  void step(rt::Duration d = kPassPeriod) {
    // Read before the clock moves: a quick pass could otherwise already be in the count, and the
    // wait would be for one pass too many.
    const std::size_t n = passes();
    clock_->advance(d);
    // A fatal assertion leaves just this function, so the caller goes on unless it checks for the
    // failure, as step_until does.
    ASSERT_TRUE(wait_passes(n + 1)) << "no pass after the tick";
  }
  // Steps until `done` holds after a pass (the first pass included); false after `limit` passes.
  template <class F>
  bool step_until(F done, int limit = 100) {
    // The first pass runs without any clock movement, so it is awaited and not stepped to.
    if (!wait_passes(1)) return false;
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      // A stream on its way up (its handshake runs on real time) gets a moment before the tick.
      (void)wait_until([&] { return stream_connected(); }, 100ms);
      step();
      // Without this check a loop that stopped answering would cost a 20 s wait for every
      // remaining iteration.
      if (::testing::Test::HasFatalFailure()) return false;
    }
    // The condition is tested before each step, so the pass started by the last step still needs
    // its own look.
    return done();
  }
  bool step_until_ready() {
    return step_until([&] { return ready(); });
  }

  // The requests of pass `k` (1 for the first), or of the last pass.
  Lines pass_requests(std::size_t k) {
    // Pass k owns the requests from the mark of pass k-1 up to its own. With marks 5 and 8, pass 2
    // is the requests at indexes 5, 6 and 7, and pass 1 those at 0 to 4.
    std::size_t from = 0;
    std::size_t to = 0;
    {
      std::lock_guard lk(mu_);
      // Pass 0 is what last_pass() asks for when no pass has ended; it gives an empty list, as
      // does a pass still to come.
      if (k == 0 || k > marks_.size()) return {};
      from = k >= 2 ? marks_[k - 2] : 0;
      to = marks_[k - 1];
    }
    const auto all = api_.requests();
    Lines out;
    for (std::size_t i = from; i < to && i < all.size(); ++i) out.push_back(line(all[i]));
    return out;
  }
  Lines last_pass() { return pass_requests(passes()); }
  std::vector<json> pins_bodies() {
    std::vector<json> out;
    for (const auto& r : api_.requests()) {
      if (r.method == "POST" && r.path == kPinsPath) out.push_back(json::parse(r.body));
    }
    return out;
  }
  std::size_t count(std::string_view request_line) {
    std::size_t n = 0;
    // Compares the whole line, query included, so a chain request counts just for its own pair.
    for (const auto& r : api_.requests()) n += line(r) == request_line ? 1 : 0;
    return n;
  }

  // Starts the next pass with its local positions request held at the front door (answered
  // with `rows` once the gate opens); returns once that request waits there.
  std::shared_ptr<fakes::FakeGate> hold_next_pass(json rows) {
    // Works for a quiet pass: a refresh asks for the broker positions instead and would not meet
    // the gate. The gated reply is set before the clock moves, so the pass cannot get past it
    // first.
    auto gate = std::make_shared<fakes::FakeGate>();
    fakes::FakeReply held = fakes::FakeReply::json(
        json{{"success", true}, {"synced", true}, {"positions", std::move(rows)}}.dump());
    held.gate = gate;
    api_.fail_next("GET", "/api/trading/positions/local", held);
    const auto requests = api_.requests().size();
    clock_->advance(kPassPeriod);
    // A quiet pass asks for status, health and then local positions, so the third new request is
    // the held one. A failure here cannot end the test, so callers check HasFailure() before they
    // go on.
    EXPECT_TRUE(wait_until([&] { return api_.requests().size() >= requests + 3; }));
    return gate;
  }

  bool ready() {
    std::lock_guard lk(automation_->mu);
    return automation_->state.ready;
  }
  std::string reason() {
    std::lock_guard lk(automation_->mu);
    return automation_->state.reason;
  }
  bool armed() {
    std::lock_guard lk(automation_->mu);
    return automation_->state.session.has_value();
  }
  void arm_with_a_confirmation() {
    std::lock_guard lk(automation_->mu);
    automation_->state.session.emplace();
    // The tests look at how many confirmations there are, so one entry under any key is enough to
    // tell kept from emptied.
    automation_->state.session->confirmations["row:x:SL"] = TriggerConfirmation{100.0, {}, 2};
  }
  std::size_t confirmations() {
    std::lock_guard lk(automation_->mu);
    // Zero can mean disarmed or armed without confirmations; tests that need the difference check
    // armed() as well.
    return automation_->state.session ? automation_->state.session->confirmations.size() : 0;
  }
  std::shared_ptr<PriceState> prices() {
    // Copies the pointer and releases mu_ before the caller locks the price state, so the two
    // locks are not held together.
    std::lock_guard lk(mu_);
    return prices_;
  }
  bool stream_connected() {
    auto p = prices();
    // No pass has ended yet, so there is no price state to ask; that counts as not connected.
    if (!p) return false;
    std::lock_guard lk(p->mu);
    return p->connected;
  }
  // Returns a copy taken under the lock, so it stays as it was while the loop goes on. A pass must
  // have ended first, since the pointer is null until then.
  ChainMap price_chains() {
    auto p = prices();
    std::lock_guard lk(p->mu);
    return p->chains;
  }

  std::filesystem::path document() const {
    return automation_document_path(tmp_.path(), BrokerKind::Zerodha, kAccount);
  }
  void write_document(const Journal& journal) {
    // An output stream does not create directories, so the document's folder has to exist before
    // the write.
    std::filesystem::create_directories(document().parent_path());
    std::ofstream(document(), std::ios::binary) << serialize_journal(journal);
  }
  json row(std::uint32_t token, std::int64_t net, std::string underlying = "NIFTY",
           std::string expiry = "2026-03-26") {
    fakes::FakePosition p;
    p.account_id = std::string(kAccount);
    p.token = token;
    // The symbol varies with the token and not with the underlying or expiry passed in; tests
    // about chains rely on those two fields, not on the symbol.
    p.symbol = "NIFTY26MAR22000CE" + std::to_string(token);
    p.net_qty = net;
    p.underlying = std::move(underlying);
    p.expiry = std::move(expiry);
    return api_.row(p);
  }

  rt::Runtime runtime_{2};
  fakes::FakeLocalApi api_{fakes::LocalApiBroker::Zerodha};
  std::shared_ptr<rt::ManualMonotonicClock> clock_ = std::make_shared<rt::ManualMonotonicClock>();
  std::shared_ptr<Automation> automation_ = new_automation_state();
  platform::testing::TempDir tmp_;
  // Empty whenever no loop needs joining, which is how stop() knows whether there is work to do.
  std::optional<rt::JoinHandle<void>> loop_;

  // Guards marks_ and prices_, which the loop's callback writes while the test thread reads them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::size_t> marks_;  // requests recorded when each pass ended
  std::shared_ptr<PriceState> prices_;
};

// The requests of a pass that takes everything afresh, in the order they are sent. The lists are
// compared whole, so an extra, missing or reordered request fails the test.
const Lines kRefreshPass = {"GET /api/market/status", "GET /api/trading/health",
                            "GET /api/trading/positions", "GET /api/trading/orders",
                            "POST /api/market/pins"};
// A settled pass reads the local book, and neither the order book nor the pins as long as no
// submission is pending and the token set is unchanged.
const Lines kQuietPass = {"GET /api/market/status", "GET /api/trading/health",
                          "GET /api/trading/positions/local"};

TEST_F(RuntimeLoop, TheFirstReadyPassIsARefreshAndLaterPassesReadTheLocalBook) {
  start();
  ASSERT_TRUE(step_until_ready());
  EXPECT_EQ(reason(), "");
  EXPECT_EQ(last_pass(), kRefreshPass);
  // Becoming ready may take several passes while the stream connects; the pins must have gone out
  // just once over all of them.
  ASSERT_EQ(pins_bodies().size(), 1u);
  // An empty book still posts its pins, with an empty array, so readiness rests on an answered
  // request even when there is nothing to subscribe.
  EXPECT_EQ(pins_bodies()[0],
            (json{{"owner", "native-automation"}, {"account_id", kAccount}, {"tokens", json::array()}}));
  {
    std::lock_guard lk(automation_->mu);
    ASSERT_TRUE(automation_->state.api.has_value());
    EXPECT_EQ(automation_->state.api->port, api_.port());
    EXPECT_FALSE(automation_->state.restarting);
  }
  step();
  EXPECT_EQ(last_pass(), kQuietPass);
  // A new token set is posted on a quiet pass too, and only once.
  api_.set_positions(json::array({row(201, 75)}));
  // The new row arrives through the local book, which shows that a changed token set does not have
  // to wait for a refresh.
  step();
  Lines changed = kQuietPass;
  changed.push_back("POST /api/market/pins");
  EXPECT_EQ(last_pass(), changed);
  EXPECT_EQ(pins_bodies().back()["tokens"], json::array({201}));
  step();
  EXPECT_EQ(last_pass(), kQuietPass);
  EXPECT_TRUE(ready());
}

// One readiness gate broken before the loop starts, then mended.
struct GateCase {
  const char* name;
  // Runs after the session is armed and before the loop starts, so the first pass already meets
  // the broken gate.
  std::function<void(fakes::FakeLocalApi&, const std::filesystem::path& document)> brk;
  std::function<void(fakes::FakeLocalApi&, const std::filesystem::path& document)> mend;
  std::string_view reason;
  // Set where the failure also costs the session; the other cases must stay armed and lose just
  // their confirmations.
  bool disarms = false;
  const char* retried = nullptr;  // a request every failing pass makes again
};

class RuntimeLoopGates : public RuntimeLoop, public ::testing::WithParamInterface<GateCase> {};

TEST_P(RuntimeLoopGates, EachGateSaysWhyAndTheEngineRecovers) {
  const GateCase& c = GetParam();
  // Armed on a loaded document (a first load disarms); the unreadable one cannot be loaded.
  const bool arm = c.reason != kUnreadableDocument;
  if (arm) {
    // Loading here makes the loop's own load a repeat for the same account, so a lost session can
    // be put down to the gate under test.
    ASSERT_TRUE(load_automation_store(*automation_, BrokerKind::Zerodha, kAccount, tmp_.path()));
    arm_with_a_confirmation();
  }
  c.brk(api_, document());
  // An empty string stands for no file, and the comparison further down is then skipped.
  const std::string document_before =
      std::filesystem::exists(document()) ? slurp(document()) : std::string();
  start();
  // The reason is checked after every pass, starting with the first, so a failure that lasts for a
  // single request is still caught before the next pass clears it.
  ASSERT_TRUE(step_until([&] { return reason() == c.reason; })) << "last reason: " << reason();
  EXPECT_FALSE(ready());
  EXPECT_EQ(armed(), arm && !c.disarms);
  if (armed()) {
    EXPECT_EQ(confirmations(), 0u);  // not ready empties the confirmations
  }
  if (c.retried) {
    // One more pass must fail for the same reason and send the request again, which shows the gate
    // is asked anew and not remembered as broken.
    step();
    EXPECT_EQ(reason(), c.reason);
    const Lines again = last_pass();
    EXPECT_NE(std::find(again.begin(), again.end(), c.retried), again.end()) << c.retried;
  }
  // Failing passes must leave the stored document byte for byte alone, above all the one that
  // could not be read.
  if (!document_before.empty()) EXPECT_EQ(slurp(document()), document_before);

  c.mend(api_, document());
  ASSERT_TRUE(step_until_ready()) << "last reason: " << reason();
  EXPECT_EQ(reason(), "");
  // The pass that finds every gate open again is a refresh: broker positions, an order
  // snapshot, and the pins posted again.
  EXPECT_EQ(last_pass(), kRefreshPass);
}

// For failures set with fail_next: they are used up by one request, so the next pass recovers
// without help. Those cases also name no retried request, as a second failing pass does not come.
const auto kNoop = [](fakes::FakeLocalApi&, const std::filesystem::path&) {};

INSTANTIATE_TEST_SUITE_P(
    Table, RuntimeLoopGates,
    ::testing::Values(
        GateCase{"NoAccount", [](auto& a, auto&) { a.set_account(""); },
                 [](auto& a, auto&) { a.set_account(std::string(kAccount)); }, kWaitingForAccount,
                 true, "GET /api/market/status"},
        GateCase{"LoggedOut", [](auto& a, auto&) { a.set_account(std::string(kAccount), false); },
                 [](auto& a, auto&) { a.set_account(std::string(kAccount)); }, kWaitingForFeeds,
                 false, "GET /api/trading/health"},
        GateCase{"FailedProbe",
                 [](auto& a, auto&) {
                   a.fail_next("GET", "/api/trading/health", fakes::FakeReply::status_only(500));
                 },
                 kNoop, kWaitingForAccount, true},
        GateCase{"UnreadableDocument",
                 [](auto&, const std::filesystem::path& doc) {
                   std::filesystem::create_directories(doc.parent_path());
                   // Text that does not parse as JSON, so the file exists but cannot be loaded;
                   // mending removes it and the engine starts from no document.
                   std::ofstream(doc, std::ios::binary) << "{settings";
                 },
                 [](auto&, const std::filesystem::path& doc) { std::filesystem::remove(doc); },
                 kUnreadableDocument, false, "GET /api/trading/health"},
        GateCase{"MarketFeedDown", [](auto& a, auto&) { a.set_feeds(false, true); },
                 [](auto& a, auto&) { a.set_feeds(true, true); }, kWaitingForFeeds, false,
                 "GET /api/trading/health"},
        GateCase{"TradingFeedDown", [](auto& a, auto&) { a.set_feeds(true, false); },
                 [](auto& a, auto&) { a.set_feeds(true, true); }, kWaitingForFeeds},
        GateCase{"MarketStreamRefused", [](auto& a, auto&) { a.refuse_stream(500); },
                 [](auto& a, auto&) { a.refuse_stream(0); }, kWaitingForFeeds},
        GateCase{"PositionsNotSynchronized",
                 [](auto& a, auto&) { a.set_positions(json::array(), false); },
                 [](auto& a, auto&) { a.set_positions(json::array(), true); },
                 kWaitingForPositions, false, "GET /api/trading/positions"},
        GateCase{"NoOrderList", [](auto& a, auto&) { a.set_orders(json::object()); },
                 [](auto& a, auto&) { a.set_orders(json::array()); }, kWaitingForOrderSnapshot,
                 false, "GET /api/trading/orders"},
        GateCase{"PinsRefused", [](auto& a, auto&) { a.refuse_pins(true); },
                 [](auto& a, auto&) { a.refuse_pins(false); }, kWaitingForSubscriptions, false,
                 "POST /api/market/pins"},
        GateCase{"PinsFailed",
                 [](auto& a, auto&) {
                   a.fail_next("POST", std::string(kPinsPath), fakes::FakeReply::status_only(502));
                 },
                 kNoop, kWaitingForSubscriptions}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

TEST_F(RuntimeLoop, AReconnectedStreamMakesTheNextReadyPassARefresh) {
  start();
  ASSERT_TRUE(step_until_ready());
  // Armed after the engine is ready, because the first load of the document would drop a session
  // set earlier.
  arm_with_a_confirmation();
  step();
  EXPECT_EQ(last_pass(), kQuietPass);
  EXPECT_EQ(confirmations(), 1u);  // a ready pass keeps them

  const auto epoch = [&] {
    auto p = prices();
    std::lock_guard lk(p->mu);
    return p->connection_epoch;
  };
  const auto before = epoch();
  api_.drop_stream();
  // The epoch rises when the stream drops, not when it returns, so this waits for the loop's side
  // to notice. The socket then pauses for 1 s of manual time, and the 300 ms step below finds it
  // still down.
  ASSERT_TRUE(wait_until([&] { return epoch() == before + 1; }));
  step();
  EXPECT_EQ(reason(), kWaitingForFeeds);
  ASSERT_TRUE(step_until_ready());
  EXPECT_EQ(last_pass(), kRefreshPass);
  // The passes without a stream emptied the confirmations, while the session itself outlives the
  // reconnect.
  EXPECT_EQ(confirmations(), 0u);
  EXPECT_TRUE(armed());
  EXPECT_EQ(pins_bodies().size(), 2u);  // the same empty array, posted again
}

TEST_F(RuntimeLoop, AStreamThatDropsDuringThePassEndsItSilently) {
  start();
  ASSERT_TRUE(step_until_ready());
  // The next pass's positions are held at the front door while the stream drops and comes back.
  const std::size_t n = passes();
  auto gate = hold_next_pass(json::array({row(301, 75)}));
  ASSERT_FALSE(HasFailure());
  const auto epoch = [&] {
    auto p = prices();
    std::lock_guard lk(p->mu);
    return std::pair(p->connection_epoch, p->connected);
  };
  // Both the attempt count and the epoch are taken before the drop, so the waits below see the new
  // connection and not the old one.
  const auto attempts = api_.stream_attempts();
  const auto dropped = epoch().first + 1;
  api_.drop_stream();
  ASSERT_TRUE(wait_until([&] { return epoch().first == dropped; }));
  clock_->advance(1s);  // the socket's pause
  // An attempt alone may still be in its handshake, and the connected flag alone does not show a
  // new attempt, so both are required before the gate opens.
  ASSERT_TRUE(wait_until([&] { return api_.stream_attempts() > attempts && epoch().second; }));
  gate->open();
  ASSERT_TRUE(wait_passes(n + 1));
  // Nothing was said and the positions of the held pass were not taken.
  EXPECT_EQ(reason(), "");
  {
    std::lock_guard lk(automation_->mu);
    // The book was empty before, so the held row for token 301 would show here if the pass had
    // used its reply after the stream changed.
    EXPECT_TRUE(automation_->state.positions.empty());
  }
  // The clock passed the next tick during the pass: the next pass follows at once, as a refresh.
  ASSERT_TRUE(wait_passes(n + 2));
  // The stream is up again, yet the changed epoch alone is enough to call for a refresh.
  EXPECT_EQ(pass_requests(n + 2), kRefreshPass);
}

// Keys come from three places: the global pair when a straddle limit is a number, straddle rules
// whose enabled is exactly true, and short positions. Each pair is upper-cased in its index and
// kept once.
TEST(RuntimeLoopChains, NeededChainKeys) {
  using Keys = ChainKeySet;
  const json straddle_on = {{"enabled", true}, {"index", "banknifty"}, {"expiry", "2026-03-25"}};
  struct Case {
    const char* name;
    json global;
    json rules;
    std::vector<std::pair<std::int64_t, json>> positions;  // net quantity, instrument
    Keys expected;
  };
  const json nifty_global = {{"index", "nifty"}, {"expiry", "2026-03-26"}};
  // Takes the base by value, so each case changes its own copy and calls can be nested to set
  // several fields.
  const auto with = [](json base, const char* key, json value) {
    base[key] = std::move(value);
    return base;
  };
  const std::vector<Case> cases = {
      {"nothing", nullptr, nullptr, {}, {}},
      {"global pair without a straddle limit", nifty_global, nullptr, {}, {}},
      {"ATM straddle stop-loss", with(nifty_global, "atmStraddleSL", 1500), nullptr, {},
       {{"NIFTY", "2026-03-26"}}},
      {"ATM straddle target as a float", with(nifty_global, "atmStraddleTarget", 2.5), nullptr,
       {}, {{"NIFTY", "2026-03-26"}}},
      {"a limit given as text", with(nifty_global, "atmStraddleSL", "1500"), nullptr, {}, {}},
      {"a limit of null", with(nifty_global, "atmStraddleTarget", nullptr), nullptr, {}, {}},
      {"empty global index", with(with(nifty_global, "index", ""), "atmStraddleSL", 1), nullptr,
       {}, {}},
      {"enabled straddle rule", nullptr, {{"straddleRules", json::array({straddle_on})}}, {},
       {{"BANKNIFTY", "2026-03-25"}}},
      {"disabled or truthy-but-not-true rules",
       nullptr,
       {{"straddleRules", json::array({with(straddle_on, "enabled", false),
                                       with(straddle_on, "enabled", 1),
                                       with(straddle_on, "enabled", "true")})}},
       {},
       {}},
      {"straddle rule with a numeric expiry", nullptr,
       {{"straddleRules", json::array({with(straddle_on, "expiry", 20260325)})}}, {}, {}},
      {"straddleRules not an array", nullptr, {{"straddleRules", straddle_on}}, {}, {}},
      {"short position", nullptr, nullptr,
       {{-75, {{"underlying", "finnifty"}, {"expiry", "2026-03-31"}}}},
       {{"FINNIFTY", "2026-03-31"}}},
      {"long and flat positions", nullptr, nullptr,
       {{75, {{"underlying", "NIFTY"}, {"expiry", "2026-03-26"}}},
        {0, {{"underlying", "NIFTY"}, {"expiry", "2026-03-27"}}}},
       {}},
      {"short position without an instrument", nullptr, nullptr, {{-75, nullptr}}, {}},
      {"only ASCII letters are upper-cased, the expiry is kept", nullptr, nullptr,
       {{-75, {{"underlying", "nifty é"}, {"expiry", "26mar"}}}},
       {{"NIFTY é", "26mar"}}},
      {"the same pair from three sources, once", with(nifty_global, "atmStraddleSL", 1),
       {{"straddleRules",
         json::array({with(with(straddle_on, "index", "NIFTY"), "expiry", "2026-03-26")})}},
       {{-75, {{"underlying", "Nifty"}, {"expiry", "2026-03-26"}}}},
       {{"NIFTY", "2026-03-26"}}},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.global = c.global;
    settings.rules = c.rules;
    std::vector<model::Position> positions;
    for (const auto& [net, instrument] : c.positions) {
      model::Position p;
      p.net_qty = net;
      p.instrument = instrument;
      positions.push_back(std::move(p));
    }
    EXPECT_EQ(needed_chain_keys(settings, positions), c.expected) << c.name;
  }
}

TEST(RuntimeLoopChains, QueryValuesAreFormEncoded) {
  EXPECT_EQ(chain_contracts_path({"NIFTY", "2026-03-26"}),
            "/api/market/option-chain/contracts?underlying=NIFTY&expiry=2026-03-26");
  // A raw # would cut the rest off as a fragment and a raw & would begin another parameter. This
  // checks that neither survives; the exact encoded text is checked on a real request further
  // down.
  const std::string path = chain_contracts_path({"NIFTY #1?", "2026-03-26&x=1"});
  EXPECT_EQ(path.find('#'), std::string::npos);
  EXPECT_EQ(path.find("&x=1"), std::string::npos);
}

// An array under orders wins, then one under data.data, then data itself. No array at all gives an
// empty optional, which differs from an empty list of orders.
TEST(RuntimeLoopOrders, OrderListOfAnOrderBookReply) {
  const json list = json::array({{{"order_id", "1"}}});
  const std::vector<std::pair<json, std::optional<json>>> cases = {
      {{{"orders", list}, {"success", true}}, list},
      {{{"data", {{"data", list}}}, {"success", true}}, list},
      {{{"data", list}, {"success", true}}, list},
      {{{"orders", {{"a", 1}}}, {"data", list}}, list},  // `orders` not an array: `data`
      {{{"orders", nullptr}}, std::nullopt},
      {{{"data", {{"orders", list}}}}, std::nullopt},
      {{{"success", true}}, std::nullopt},
  };
  for (const auto& [reply, expected] : cases) {
    EXPECT_EQ(read_order_list(reply), expected) << reply.dump();
  }
}

// Two rows give strikes 22000 and 22050 with call ids 1000 and 1001 and put ids 2000 and 2001.
// Zero rows give a reply that still says success, for testing that such a chain is not cached.
json chain_reply(std::string index, std::string expiry, int rows = 1) {
  json r = {{"success", true}, {"index", index}, {"expiry", expiry}, {"rows", json::array()}};
  for (int i = 0; i < rows; ++i) {
    r["rows"].push_back({{"strike", 22000 + 50 * i},
                         {"ce_id", 1000 + i},
                         {"pe_id", 2000 + i},
                         {"ce_lot", 75},
                         {"pe_lot", 75}});
  }
  return r;
}

class RuntimeLoopChainPacing : public RuntimeLoop {
 protected:
  static constexpr std::string_view kNifty =
      "GET /api/market/option-chain/contracts?underlying=NIFTY&expiry=2026-03-26";
  // Must run before start(), so the journal is there for the first load. The index is written in
  // lower case while kNifty expects it in upper case.
  void need_nifty() {
    Journal j;
    j.settings.global = {{"index", "nifty"}, {"expiry", "2026-03-26"}, {"atmStraddleSL", 1500}};
    write_document(j);
  }
};

TEST_F(RuntimeLoopChainPacing, ACachedChainIsFetchedAgainAfter120WholeSeconds) {
  need_nifty();
  api_.set_chain("NIFTY", "2026-03-26", chain_reply("NIFTY", "2026-03-26", 2));
  start();
  ASSERT_TRUE(step_until_ready());
  ASSERT_EQ(count(kNifty), 1u);
  const ChainKey key{"NIFTY", "2026-03-26"};
  ASSERT_EQ(price_chains().size(), 1u);
  // The whole reply is cached, and its two rows tell it apart from the replies without rows used
  // later.
  EXPECT_EQ(price_chains().at(key), chain_reply("NIFTY", "2026-03-26", 2));
  // Attempts are timed from the fetch; steps of 300 ms from there. The first ready pass may
  // not be the first fetch: count from the pass that fetched.
  step(119700ms);  // 119.7 s: 119 whole seconds
  EXPECT_EQ(count(kNifty), 1u);
  step();  // 120.0 s
  EXPECT_EQ(count(kNifty), 2u);

  // A failing request keeps the old chain for another 120 s.
  api_.set_chain_reply("NIFTY", "2026-03-26", fakes::FakeReply::status_only(500));
  step(120s);
  EXPECT_EQ(count(kNifty), 3u);
  EXPECT_EQ(price_chains().at(key), chain_reply("NIFTY", "2026-03-26", 2));
  // The failed attempt restarted the 120 s wait. Counted from the first fetch, attempts fall at
  // 120 s and 240 s; this stands at 245 s, and the step of 115 s further down reaches 360 s, when
  // the next is due.
  step(5s);
  EXPECT_EQ(count(kNifty), 3u);  // still cached: no 5 s retry
  // A reply without rows leaves the cache as it was.
  api_.set_chain_reply("NIFTY", "2026-03-26",
                       fakes::FakeReply::json(chain_reply("NIFTY", "2026-03-26", 0).dump()));
  step(115s);
  EXPECT_EQ(count(kNifty), 4u);
  EXPECT_EQ(price_chains().at(key), chain_reply("NIFTY", "2026-03-26", 2));
  EXPECT_TRUE(ready());

  // No longer needed: the pair leaves the cache and the price state.
  {
    std::lock_guard lk(automation_->mu);
    // Changed directly in the loaded state; the next pass works out the needed pairs again and
    // finds none.
    automation_->state.journal.settings.global = nullptr;
  }
  step();
  EXPECT_TRUE(price_chains().empty());
  // Well past the 120 s of a cached chain, so a pair that was merely hidden and not dropped would
  // be fetched again here.
  step(121s);
  EXPECT_EQ(count(kNifty), 4u);
}

TEST_F(RuntimeLoopChainPacing, AMissingChainIsRetriedAfterFiveWholeSeconds) {
  need_nifty();
  api_.set_chain_reply("NIFTY", "2026-03-26", fakes::FakeReply::status_only(500));
  start();
  ASSERT_TRUE(step_until_ready());
  ASSERT_EQ(count(kNifty), 1u);
  // The engine is ready although the fetch failed: a missing chain does not hold back readiness.
  EXPECT_TRUE(price_chains().empty());
  // Four whole seconds, which is short of five; the fraction does not count.
  step(4800ms);
  EXPECT_EQ(count(kNifty), 1u);
  api_.set_chain_reply("NIFTY", "2026-03-26",
                       fakes::FakeReply::json(chain_reply("NIFTY", "2026-03-26", 0).dump()));
  step();  // 5.1 s
  EXPECT_EQ(count(kNifty), 2u);
  EXPECT_TRUE(price_chains().empty());  // no rows: still missing
  // Takes the fixed reply away, so that the chain set on the next line is the one served.
  api_.set_chain_reply("NIFTY", "2026-03-26", std::nullopt);
  api_.set_chain("NIFTY", "2026-03-26", chain_reply("NIFTY", "2026-03-26"));
  // Five seconds after the second attempt, not the first: a reply without rows restarts the wait
  // just as a failed request does.
  step(5s);
  EXPECT_EQ(count(kNifty), 3u);
  EXPECT_EQ(price_chains().size(), 1u) << ::testing::PrintToString(last_pass());
}

TEST_F(RuntimeLoopChainPacing, ChainsOfShortPositionsWithReservedBytesInTheExpiry) {
  // The route receives exactly the pair: an expiry holding "&x=1" is not another parameter.
  api_.set_positions(json::array({row(401, -75, "nifty", "2026-03-26&x=1")}));
  api_.set_chain("NIFTY", "2026-03-26&x=1", chain_reply("NIFTY", "2026-03-26&x=1"));
  start();
  ASSERT_TRUE(step_until_ready());
  const auto chains = price_chains();
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_TRUE(chains.contains(ChainKey{"NIFTY", "2026-03-26&x=1"}));
  std::size_t fetched = 0;
  for (const auto& r : api_.requests()) {
    if (r.path != kChainContractsPath) continue;
    ++fetched;
    EXPECT_EQ(r.query, "underlying=NIFTY&expiry=2026-03-26%26x%3D1");
  }
  EXPECT_EQ(fetched, 1u);
}

TEST_F(RuntimeLoop, PinTokensAreSortedDistinctAndIncludeThePlansOrders) {
  Journal j;
  // Tokens come from five places: orders 500 and 100 and next 600 of the pending plan, order 400
  // and next 300 of the queued one, and positions 300, 200 and 100. Tokens 100 and 300 occur twice
  // and must be pinned once.
  Submission pending;
  pending.plan.key = "row:x:SL";
  pending.plan.orders = {Order{500, "NFO", "NRML", 75, true, true},
                         Order{100, "NFO", "NRML", 75, true, true}};
  pending.plan.next = {Order{600, "NFO", "NRML", 75, false, false}};
  j.pending = pending;
  Plan queued;
  queued.key = "straddleRules:a";
  queued.orders = {Order{400, "NFO", "NRML", 75, false, false}};
  queued.next = {Order{300, "NFO", "NRML", 75, false, false}};
  j.queued = queued;
  write_document(j);
  api_.set_positions(json::array({row(300, -75), row(200, 75), row(100, 75)}));
  start();
  ASSERT_TRUE(step_until_ready());
  ASSERT_FALSE(pins_bodies().empty());
  EXPECT_EQ(pins_bodies().back()["tokens"], json::array({100, 200, 300, 400, 500, 600}));
  const std::size_t posted = pins_bodies().size();
  // With a pending submission every pass reads the order book.
  step();
  EXPECT_EQ(last_pass(), (Lines{"GET /api/market/status", "GET /api/trading/health",
                                "GET /api/trading/positions/local", "GET /api/trading/orders"}));
  // The same set in another order: no new pins request.
  {
    std::lock_guard lk(automation_->mu);
    auto& plan = automation_->state.journal.pending->plan;
    // Pending orders 500, 100 with next 600 become 100, 500 and then 600, 500 with next 100: every
    // token has moved, but the set is the same.
    std::swap(plan.orders[0], plan.orders[1]);
    std::swap(plan.orders[0], plan.next[0]);
  }
  api_.set_positions(json::array({row(100, 75), row(300, -75), row(200, 75)}));
  step();
  step();
  EXPECT_EQ(pins_bodies().size(), posted);
  EXPECT_TRUE(ready());
}

TEST_F(RuntimeLoop, AnInvalidationDuringAPassEndsTheLoopAtTheNextTick) {
  start();
  ASSERT_TRUE(step_until_ready());
  ASSERT_TRUE(api_.wait_for_streams(1, 10s));
  std::shared_ptr<foundation::net::HttpClient> first_client;
  {
    std::lock_guard lk(automation_->mu);
    // Holding the first client keeps its address in use, so the pointer comparison at the end
    // cannot be fooled by a new client placed at the same address.
    first_client = automation_->state.api->http;
  }
  const std::size_t n = passes();
  auto gate = hold_next_pass(json::array({row(301, 75)}));
  ASSERT_FALSE(HasFailure());
  // Called while the pass waits at the gate, so the pass began with a valid session and ends with
  // an invalid one.
  invalidate_automation_session(*automation_);
  gate->open();
  ASSERT_TRUE(wait_passes(n + 1));
  // The pass finished its step but did not call the record ready again.
  EXPECT_FALSE(ready());
  EXPECT_FALSE(loop_->is_finished());
  const auto before_tick = api_.requests().size();
  // The loop notices the invalidation at its tick, before it sends anything, which is why the
  // request count must not move.
  clock_->advance(kPassPeriod);
  auto joined = runtime_.block_on(loop_->join());
  // A value means the task returned; the test has not aborted it.
  EXPECT_TRUE(joined.has_value());  // it ended by itself
  loop_.reset();
  EXPECT_EQ(api_.requests().size(), before_tick);  // no pass ran
  EXPECT_TRUE(wait_until([&] { return api_.live_streams() == 0; }));  // socket task aborted
  {
    std::lock_guard lk(automation_->mu);
    EXPECT_TRUE(automation_->state.restarting);
  }

  // The next loop clears `restarting`, takes a new context and starts disarmed.
  start();
  // Pass n + 1 was the held one of the first loop, and since the marks carry on, n + 2 is the
  // first pass of the new loop.
  ASSERT_TRUE(wait_passes(n + 2));
  {
    std::lock_guard lk(automation_->mu);
    EXPECT_FALSE(automation_->state.restarting);
    ASSERT_TRUE(automation_->state.api.has_value());
    EXPECT_NE(automation_->state.api->http, first_client);
    EXPECT_FALSE(automation_->state.session.has_value());
  }
  ASSERT_TRUE(step_until_ready());
}

TEST_F(RuntimeLoop, AbortingTheLoopClosesItsMarketSocket) {
  start();
  ASSERT_TRUE(step_until_ready());
  ASSERT_EQ(api_.live_streams(), 1u);
  loop_->abort();
  (void)runtime_.block_on(loop_->join());
  loop_.reset();
  // The server side learns of the closed socket a little after the task has ended, so the count is
  // polled.
  EXPECT_TRUE(wait_until([&] { return api_.live_streams() == 0; }));
}

TEST_F(RuntimeLoop, AClientThatCannotBeBuiltEndsTheTaskBeforeTheFirstPass) {
  {
    std::lock_guard lk(automation_->mu);
    // Set beforehand so the end of the test can tell that the loop left it alone: a loop that gets
    // going clears it.
    automation_->state.restarting = true;
  }
  RuntimeOptions o = options();
  o.make_client = [](const LocalApiLimits&)
      -> std::expected<std::shared_ptr<foundation::net::HttpClient>, foundation::net::HttpError> {
    return std::unexpected(foundation::net::HttpError{foundation::net::HttpError::Kind::Other,
                                                      "no client", true});
  };
  start(std::move(o));
  // Joins without moving the clock: the task has to end by itself before any tick.
  auto joined = runtime_.block_on(loop_->join());
  EXPECT_TRUE(joined.has_value());
  loop_.reset();
  EXPECT_EQ(passes(), 0u);
  EXPECT_TRUE(api_.requests().empty());
  EXPECT_EQ(api_.stream_attempts(), 0u);
  std::lock_guard lk(automation_->mu);
  EXPECT_TRUE(automation_->state.restarting);  // untouched
  EXPECT_FALSE(automation_->state.api.has_value());
}

TEST_F(RuntimeLoop, ADisarmedReadyEngineKeepsEveryGateAndAStalledPassSkipsTicks) {
  Journal j;
  j.settings.global = {{"index", "NIFTY"}, {"expiry", "2026-03-26"}, {"atmStraddleTarget", 900}};
  write_document(j);
  api_.set_chain("NIFTY", "2026-03-26", chain_reply("NIFTY", "2026-03-26"));
  start();
  ASSERT_TRUE(step_until_ready());
  EXPECT_FALSE(armed());
  // Three steps add 900 ms, far below the 120 s after which a cached chain is fetched again, so no
  // chain request may appear in these passes.
  for (int i = 0; i < 3; ++i) {
    step();
    EXPECT_EQ(last_pass(), kQuietPass);
  }
  EXPECT_EQ(price_chains().size(), 1u);

  // A pass held at the front door while the clock moves on by a second.
  const std::size_t n = passes();
  auto gate = hold_next_pass(json::array());
  ASSERT_FALSE(HasFailure());
  // Counting from the start of the held pass, the clock now stands at 1000 ms, with the ticks at
  // 300, 600 and 900 ms missed and the next one due at 1200 ms.
  clock_->advance(1s);
  gate->open();
  // The held pass, then one pass at once for the ticks missed; the next waits for the schedule
  // (200 ms on), where a burst would have run three more passes without the clock moving.
  ASSERT_TRUE(wait_passes(n + 2));
  // Stops 1 ms short of the tick at 1200 ms; the next line reaches it. The final count then shows
  // that one pass followed and the missed ticks were not made up.
  clock_->advance(199ms);
  clock_->advance(1ms);
  ASSERT_TRUE(wait_passes(n + 3));
  EXPECT_EQ(passes(), n + 3);
  EXPECT_TRUE(ready());
}

}  // namespace
}  // namespace app::automation
