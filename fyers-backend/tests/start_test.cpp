// The Fyers start on broker core's start-and-stop kit: what it builds from the account folder's
// files, the texts that refuse it, and its stop.
#include "fyers-backend/src/lib/start.h"

#include "fyers-backend/src/client/client.h"

#include "broker-core/src/runtime/backend.h"
#include "foundation/src/log/log.h"
#include "fyers-backend/src/market/instrument.h"
#include "fyers-backend/tests/backend_rig.h"
#include "testing/fakes/fyers/fake_fyers_book.h"
#include "testing/fakes/fyers/fake_order_socket.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

namespace fyers_test {
namespace {

namespace lib = fyers_backend::lib;
namespace flog = foundation::log;
namespace fake = testing::fakes::fyers;
using json = nlohmann::json;

constexpr std::string_view kUnreadableJournal =
    "Fyers pending intent journal is unreadable. Review your Fyers order book before restoring "
    "this file.";

// The fixed seed yields the same bytes on each run, so a failure can be repeated.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Starts the real back end on the rig's account folder with a fake order book and order socket
// behind it. Tests place files in the folder, start, look at the shared state, and hand the
// runtime to the stop.
class FyersStart : public FyersRig {
 protected:
  FyersStart() : book_(fake_.account().client_id), socket_(fake_, book_) { book_.serve(fake_); }

  void write(std::string_view name, const std::string& bytes) {
    // Binary mode keeps the bytes exact for the later comparison. The temporary stream closes at
    // the end of the statement, so the file is complete before a start reads it.
    std::ofstream(account_dir() / name, std::ios::binary) << bytes;
  }
  std::string read(std::string_view name) {
    std::ifstream in(account_dir() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Passes the rig's clocks, so what counts as today comes from the test and not from the machine.
  std::expected<lib::FyersBrokerRuntime, std::string> start(lib::FyersSettings s) {
    lib::FyersStartOptions o;
    o.clock = wall_;
    o.monotonic_clock = steady_;
    return rt_.block_on(lib::start_fyers_backend(std::move(s), limiter_, nullptr, std::move(o)));
  }
  std::expected<lib::FyersBrokerRuntime, std::string> start() { return start(settings()); }

  static std::vector<json> subscriptions(const lib::FyersBrokerRuntime& r) {
    // The back end's tasks are running by now, so the list is copied out under its mutex.
    std::lock_guard lock(r.state->chain_subscriptions_mu);
    return r.state->chain_subscriptions;
  }
  static std::size_t catalog_size(const lib::FyersBrokerRuntime& r) {
    const auto catalog = fyers_backend::state::fyers_catalog_snapshot(*r.state);
    // Each record needs its own token entry; two records sharing a token would make the sizes
    // differ.
    EXPECT_EQ(catalog->records.size(), catalog->token_index.size());
    return catalog->records.size();
  }

  // Declared before socket_, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  fake::FakeFyersBook book_;
  fake::FakeOrderSocket socket_;
};

TEST_F(FyersStart, AMissingOrDamagedCatalogStartsEmptyAndTheDamageIsLogged) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false},
      {"invalid JSON", "[{\"token\":", true},
      {"random bytes", random_bytes(4096), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous case, so that "missing" really means no file.
    fs::remove(account_dir() / "catalog.json");
    if (c.bytes) write("catalog.json", *c.bytes);
    auto capture = std::make_shared<flog::CaptureSink>();
    flog::logger().install(capture, flog::Filter(flog::Level::Info));
    auto started = start();
    // Uninstalled before the first ASSERT, which could otherwise leave the test's sink in the
    // process-wide logger.
    flog::logger().reset();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(catalog_size(*started), 0u);
    EXPECT_TRUE(subscriptions(*started).empty());
    const auto events = capture->events();
    const bool logged = std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.level == flog::Level::Warn &&
             e.message == "Fyers catalog file unusable; starting with an empty catalog";
    });
    EXPECT_EQ(logged, c.logged);
    // A damaged catalog is left as it was found; the start does not overwrite it.
    if (c.bytes) EXPECT_EQ(read("catalog.json"), *c.bytes);
    auto report = rt_.block_on(broker_core::runtime::stop_backend(std::move(*started)));
    EXPECT_TRUE(report.aborted.empty());
  }
}

TEST_F(FyersStart, TheDefaultChainIsNiftyAtItsEarliestLiveExpiry) {
  // Today is 2026-03-05 in India.
  struct Case {
    const char* name;
    std::vector<Instrument> records;
    std::vector<json> expected;
  };
  // An expiry before today is passed over, yesterday's 2026-03-04 included, and with none left no
  // chain is subscribed. In the second case 2026-03-12 wins: 2026-02-26 is past, and the earlier
  // 2026-03-06 belongs to BANKNIFTY.
  const std::vector<Case> cases = {
      {"all expired",
       {option_record(101, "NIFTY", "2026-02-26", 22000),
        option_record(102, "NIFTY", "2026-03-04", 22000, "PE")},
       {}},
      {"several expiries",
       {option_record(101, "NIFTY", "2026-03-26", 22000),
        option_record(102, "NIFTY", "2026-03-12", 22000, "PE"),
        option_record(103, "NIFTY", "2026-02-26", 22000),
        option_record(104, "BANKNIFTY", "2026-03-06", 48000)},
       {json{{"expiry", "2026-03-12"}, {"underlying", "NIFTY"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("catalog.json", fyers_backend::market::fyers_catalog_json(c.records));
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(catalog_size(*started), c.records.size());
    EXPECT_EQ(subscriptions(*started), c.expected);
    (void)rt_.block_on(broker_core::runtime::stop_backend(std::move(*started)));
  }
}

// Each back end that starts is stopped before the next start: one left running would still be
// working in the account folder, and its tasks would outlive the test.
TEST_F(FyersStart, AMissingJournalIsEmptyAndADamagedOneRefusesTheStart) {
  {
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    {
      // The inner scope gives the mutex back before the stop, when tasks that are finishing may
      // still need it.
      std::lock_guard lock(started->state->trading_mu);
      EXPECT_TRUE(started->state->trading.pending_intents.empty());
    }
    auto report = rt_.block_on(broker_core::runtime::stop_backend(std::move(*started)));
    EXPECT_TRUE(report.aborted.empty());
  }
  // Unlike a missing journal, an empty file counts as damaged. So does "[]", which is valid JSON
  // but not the object the journal must be. Starting anyway would drop the record of orders that
  // may have been sent, so these refuse the start where a damaged catalog does not.
  for (const std::string& bytes :
       {std::string(), std::string(R"({"a":{"b":1)"), std::string("[]"), random_bytes(512)}) {
    write("pending-intents.json", bytes);
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), kUnreadableJournal);
    // The refused start leaves the journal untouched, so it can still be inspected or restored.
    EXPECT_EQ(read("pending-intents.json"), bytes);
  }
  // With a readable journal in the same folder the start works again, and its one entry is loaded.
  write("pending-intents.json", R"({"c1":{"state":"sent"}})");
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  {
    std::lock_guard lock(started->state->trading_mu);
    EXPECT_EQ(started->state->trading.pending_intents.size(), 1u);
  }
  auto report = rt_.block_on(broker_core::runtime::stop_backend(std::move(*started)));
  EXPECT_TRUE(report.aborted.empty());
}

TEST_F(FyersStart, AnAccountFolderUnderAFileRefusesTheStart) {
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the user has.
  std::ofstream(dir_.path() / "file") << "x";
  auto s = settings();
  s.account_dir = dir_.path() / "file" / "accounts" / s.client_id;
  auto started = start(std::move(s));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Unable to create Fyers data directory");
}

TEST_F(FyersStart, AStopRightAfterTheStartEndsEveryTaskInTime) {
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  // Copied before the runtime is moved into the stop, so the group can still be asked afterwards
  // what is running.
  const rt::TaskGroup group = started->tasks;
  auto running = group.running();
  // Sorted because the order in which tasks are listed is not what is being tested; the expected
  // names are alphabetical.
  std::sort(running.begin(), running.end());
  EXPECT_EQ(running, (std::vector<std::string>{
                         "chart recorder", "market preparation", "market relay", "market socket",
                         "option chain refresh", "order socket", "shutdown", "trading relay"}));
  // This handle is kept for the check after the stop, when started has been moved from.
  const auto recorder = started->state->chart_recorder;
  ASSERT_TRUE(recorder);
  auto report = rt_.block_on(broker_core::runtime::stop_backend(std::move(*started)));
  EXPECT_TRUE(report.aborted.empty());
  EXPECT_TRUE(group.running().empty());
  EXPECT_TRUE(recorder->stopped.borrow());
}

// The fake answers an order cancel a second after the stop began: the stop waits for it, the
// outcome is logged, and the stop still ends in time with nothing aborted.
TEST_F(FyersStart, AStopWaitsForAnOrderOnTheWireAndEndsInTime) {
  lib::FyersStartOptions o;  // real clocks: the stop's grace and deadline run on them
  auto started = rt_.block_on(lib::start_fyers_backend(settings(), limiter_, nullptr, o));
  ASSERT_TRUE(started) << started.error();
  // The runtime exposes its state as const, while storing a session and sending a request need to
  // change it. The copy also keeps the state alive past the stop.
  const auto state = std::const_pointer_cast<FyersState>(started->state);
  // The session is put in place by hand instead of by signing in: the fake must accept the same
  // token that is stored.
  fake_.accept_access_token(std::string(kTestAccessToken));
  rt_.block_on(fyers_backend::state::fyers_store_session(
      state->client, FyersSession(std::string(kTestAccessToken), "test-hsm-key",
                                  json{{"fy_id", fake_.account().client_id}},
                                  fyers_backend::state::fyers_next_session_generation(),
                                  std::chrono::system_clock::now() + 8h)));
  // A cancel: the one order mutation that goes out without the feeds' readiness.
  auto gate = std::make_shared<testing::fakes::FakeGate>();
  // The answer is queued behind the gate, so the request stays unanswered until the test opens it.
  fake_.enqueue_rest("DELETE", std::string(fake::kFakeOrderSyncPath),
                     fake::fyers_held(fake::fyers_ok({{"id", "88"}}), gate));
  auto placing = rt::spawn(
      rt_.executor(), fyers_backend::client::fyers_send_request(
                          std::nullopt, "DELETE", state, "/orders/sync", json{{"id", "88"}}, true));
  // If the request never reaches the fake, it probably failed earlier; its own error is reported,
  // with a one-second limit so the test cannot hang.
  if (!gate->wait_for_held(1, 10s)) {
    auto r = rt_.block_on(rt::timeout(1s, placing.join()));
    FAIL() << (r && *r && !**r ? (**r).error() : std::string("no answer"));
  }

  auto capture = std::make_shared<flog::CaptureSink>();
  flog::logger().install(capture, flog::Filter(flog::Level::Info));
  const auto began = std::chrono::steady_clock::now();
  // Spawned instead of blocked on, because the test has to look at the stop while it is still
  // under way.
  auto stopping =
      rt::spawn(rt_.executor(), broker_core::runtime::stop_backend(std::move(*started)));
  std::this_thread::sleep_for(1s);
  // The cancel is still unanswered, so a stop that had already finished would have abandoned it.
  EXPECT_FALSE(stopping.is_finished());
  gate->open();
  auto report = rt_.block_on(stopping.join());
  const auto took = std::chrono::steady_clock::now() - began;
  flog::logger().reset();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->aborted.empty()) << testing::PrintToString(report->aborted);
  // The limit includes the second spent holding the answer.
  EXPECT_LT(took, 5s);
  // The caller gets the broker's real answer, so the stop did not cut the request off. The result
  // is layered: the join, then the request's success or error, then the JSON.
  auto placed = rt_.block_on(placing.join());
  ASSERT_TRUE(placed);
  ASSERT_TRUE(*placed) << placed->error();
  EXPECT_EQ((**placed)["id"], "88");
  const auto events = capture->events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.message == "Fyers order request answered";
  }));
}

}  // namespace
}  // namespace fyers_test
