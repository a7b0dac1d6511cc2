// The Dhan start, its stop, its relays and its stream snapshots.
#include "dhan-backend/src/lib/shutdown.h"
#include "dhan-backend/src/lib/snapshot.h"
#include "dhan-backend/tests/backend_rig.h"
#include "dhan-backend/tests/fixtures.h"

#include "broker-core/src/charts/charts.h"
#include "foundation/src/runtime/monotonic_clock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace dhan_backend::tests {
namespace {

using nlohmann::json;

// Starts from the sample option and changes only what these tests vary. Passing FUT as the type
// turns the entry into a future.
catalog::Instrument option(std::uint32_t token, std::string underlying, std::string expiry,
                           std::string type = "CE") {
  catalog::Instrument in = sample_option();
  in.token = token;
  in.underlying = std::move(underlying);
  in.expiry = std::move(expiry);
  in.option = std::move(type);
  return in;
}

// NIFTY options of two expiries, a NIFTY future and a BANKNIFTY option of earlier dates.
std::vector<catalog::Instrument> chain_catalog() {
  // The entries are not in date order and NIFTY has two options of 2027-01-28, so a sorted list
  // without duplicates has to come from the code under test.
  return {option(11, "NIFTY", "2027-02-25"), option(12, "NIFTY", "2027-01-28", "PE"),
          option(13, "NIFTY", "2027-01-21", "FUT"), option(14, "BANKNIFTY", "2027-01-22"),
          option(15, "NIFTY", "2027-01-28")};
}

std::vector<json> subscriptions(const lib::DhanState& state) {
  std::lock_guard lock(state.subscriptions_mutex);
  return state.subscriptions;
}

using DhanStart = DhanRig;

// Starts with nothing on disk. The chart store is created at once, while a missing pending intent
// journal counts as an empty one and no file is written for it.
TEST_F(DhanStart, FirstStartCreatesTheAccountFolderWithOnlyTheChartStore) {
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  const lib::DhanState& state = *started->state;
  EXPECT_TRUE(fs::is_directory(account_dir()));
  EXPECT_TRUE(fs::exists(account_dir() / "charts.sqlite"));
  EXPECT_FALSE(fs::exists(account_dir() / "pending-intents.json"));
  EXPECT_EQ(lib::dhan_catalog_size(state), 0u);
  EXPECT_TRUE(state.book.pending_intents.empty());
  EXPECT_TRUE(subscriptions(state).empty());
  EXPECT_EQ(state.catalog_progress,
            (json{{"message", ""}, {"percent", 0}, {"running", false}, {"stage", "idle"}}));
  EXPECT_EQ(state.settings().client_id, kClientId);
  EXPECT_EQ(stop(std::move(*started)).aborted, std::vector<std::string>{});
}

TEST_F(DhanStart, TheCatalogSeedsTheNearestLiveNiftyExpiry) {
  write_catalog(chain_catalog());
  // An expiry stays live through its own day in India, five and a half hours ahead of UTC. On 20
  // January the 28th is chosen although the NIFTY future of the 21st and the BANKNIFTY option of
  // the 22nd are nearer. At 18:30 UTC on the 28th it is midnight in India, so the choice moves to
  // 25 February. By March nothing is live and no subscription is seeded.
  const struct {
    std::string_view now;
    std::vector<json> expected;
  } cases[] = {
      {"2027-01-20T04:00:00Z", {json{{"expiry", "2027-01-28"}, {"underlying", "NIFTY"}}}},
      // 18:29:59 UTC is still the 28th in India, 18:30 the 29th.
      {"2027-01-28T18:29:59Z", {json{{"expiry", "2027-01-28"}, {"underlying", "NIFTY"}}}},
      {"2027-01-28T18:30:00Z", {json{{"expiry", "2027-02-25"}, {"underlying", "NIFTY"}}}},
      {"2027-03-01T04:00:00Z", {}},
  };
  for (const auto& c : cases) {
    // Set before the start, because the subscription is chosen during it.
    clock_->set(at(c.now));
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    // Expired entries count too: expiry decides the seeded subscription, not what the catalog
    // holds.
    EXPECT_EQ(lib::dhan_catalog_size(*started->state), 5u);
    EXPECT_EQ(subscriptions(*started->state), c.expected) << c.now;
    (void)stop(std::move(*started));
  }
}

TEST_F(DhanStart, OptionExpiriesAreTheUnderlyingsLiveOptionDatesAscending) {
  write_catalog(chain_catalog());
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  const lib::DhanState& state = *started->state;
  EXPECT_EQ(lib::dhan_option_expiries(state, "NIFTY"),
            (std::vector<std::string>{"2027-01-28", "2027-02-25"}));
  EXPECT_EQ(lib::dhan_option_expiries(state, "BANKNIFTY"), std::vector<std::string>{"2027-01-22"});
  EXPECT_TRUE(lib::dhan_option_expiries(state, "nifty").empty());
  // This is midnight in India at the start of the 23rd, so the option of the 22nd has expired. The
  // back end was not restarted: expiries are filtered by the time of the call, not of the start.
  clock_->set(at("2027-01-22T18:30:00Z"));
  EXPECT_TRUE(lib::dhan_option_expiries(state, "BANKNIFTY").empty());
  // Stopped, so that no task of it outlives the test waiting on its state.
  (void)stop(std::move(*started));
}

// A catalog that cannot be used does not fail the start, whereas a broken journal does. The rows
// cover JSON of the wrong shape, text that is not JSON and an empty file.
TEST_F(DhanStart, AnUnusableCatalogFileStartsWithAnEmptyCatalog) {
  for (std::string_view bytes : {"{}", "[1,2]", "not json", ""}) {
    write_file(catalog::dhan_catalog_path(account_dir()), bytes);
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(lib::dhan_catalog_size(*started->state), 0u) << bytes;
    EXPECT_TRUE(subscriptions(*started->state).empty());
    (void)stop(std::move(*started));
  }
}

TEST_F(DhanStart, EachStartFailureHasItsTextAndLeavesTheJournalAlone) {
  const std::string unreadable =
      "Dhan pending intent journal is unreadable. Review your Dhan order book before restoring "
      "this file.";
  // Each arrange function gets the fixture and puts one obstacle in a freshly emptied root. A
  // folder in place of a file, or a file in place of a folder, fails whatever rights the test runs
  // with.
  const struct {
    std::string_view name;
    std::function<void(DhanStart&)> arrange;
    std::string text;
  } cases[] = {
      {"data folder under a file", [](DhanStart& t) { t.write_file(t.root_ / "dhan", "x"); },
       "Unable to create Dhan data directory"},
      {"journal is a folder",
       [](DhanStart& t) { fs::create_directories(t.account_dir() / "pending-intents.json"); },
       "Dhan pending intent journal cannot be read"},
      {"journal is an array",
       [](DhanStart& t) { t.write_file(t.account_dir() / "pending-intents.json", R"(["a"])"); },
       unreadable},
      {"journal is broken JSON",
       [](DhanStart& t) { t.write_file(t.account_dir() / "pending-intents.json", R"({"a":)"); },
       unreadable},
      {"chart store is a folder",
       [](DhanStart& t) { fs::create_directories(t.account_dir() / "charts.sqlite"); },
       // The store's own text.
       "open " + (account_dir() / "charts.sqlite").string() + ": unable to open database file"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.arrange(*this);
    const fs::path journal = account_dir() / "pending-intents.json";
    // False when the journal is absent or is a folder; the check after the start is then that no
    // regular file has appeared in its place.
    const bool had_journal = fs::is_regular_file(journal);
    const auto before = had_journal ? fs::file_size(journal) : 0;
    auto started = start();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), c.text) << c.name;
    EXPECT_EQ(fs::is_regular_file(journal), had_journal) << c.name;
    if (had_journal) EXPECT_EQ(fs::file_size(journal), before) << c.name;
  }
  // The token belongs to the front door, so a back end that failed to start must not cancel it.
  EXPECT_FALSE(front_token_.is_cancelled());
}

TEST_F(DhanStart, TheJournalIsLoadedIntoTheBook) {
  write_file(account_dir() / "pending-intents.json", R"({"b":{"q":1},"a":{"q":2}})");
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(lib::dhan_pending_unknown_ids(*started->state), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(started->state->book.pending_intents.at("a"), (json{{"q", 2}}));
  // Stopped, so that no task of it outlives the test waiting on its state.
  (void)stop(std::move(*started));
}

// A task that notes its name in `log` when it ends (aborted or not), after `before` runs.
rt::Task<void> noted(std::shared_ptr<std::vector<std::string>> log, std::string name,
                     std::function<void()> before = nullptr) {
  // The destructor does the noting, because an aborted coroutine does not reach the end of its
  // body but its locals are still destroyed. The hook runs before the name is pushed, so whatever
  // it logs comes ahead of the name.
  struct Note {
    std::shared_ptr<std::vector<std::string>> log;
    std::string name;
    std::function<void()> before;
    ~Note() {
      if (before) before();
      log->push_back(name);
    }
  } note{std::move(log), std::move(name), std::move(before)};
  // The token is a fresh one that nobody else holds, so an abort is the only way for this task to
  // end.
  co_await rt::CancellationToken().cancelled();  // never
}

// A market feed's close task: it starts when the feed's task ends and takes a while, as the
// close handshake does.
rt::Task<void> closing_after(std::shared_ptr<std::vector<std::string>> log,
                             rt::CancellationToken feed_ended) {
  co_await feed_ended.cancelled();
  // Long enough that a stop which did not wait for this task would abort the order feed first and
  // log it ahead of the close.
  co_await rt::sleep(50ms);
  log->push_back("market close");
}

// Builds the parts of a stop by hand from tasks that log their own end, plus a real chart
// recorder, so the log shows the order in which dhan_stop_tasks takes them down. The logging tasks
// do not watch the token themselves.
TEST_F(DhanStart, TheStopTaskAbortsItsTasksInOrderWaitsForTheRecorderThenEndsTheRelays) {
  auto store = broker_core::charts::open_chart_store(root_ / "charts.sqlite").value();
  rt::CancellationToken token;
  auto ex = runtime_.executor();
  auto recorder = broker_core::charts::spawn_chart_recorder(store, token, ex);
  auto log = std::make_shared<std::vector<std::string>>();
  lib::DhanStopParts parts(token, broker_core::limiter::RateLimiter(front_token_));
  parts.connect = rt::spawn(ex, noted(log, "connect"));
  rt::CancellationToken feed_ended;
  // When the abort destroys the feed task, its hook cancels feed_ended and so lets the close task
  // begin. The close therefore cannot come before the feed's end.
  parts.market_feed =
      rt::spawn(ex, noted(log, "market feed", [feed_ended] { feed_ended.cancel(); }));
  parts.market_close = std::make_shared<feeds::DhanMarketFeedClose>();
  parts.market_close->task = rt::spawn(ex, closing_after(log, feed_ended));
  parts.order_feed = rt::spawn(ex, noted(log, "order updates"));
  parts.chart_recorder = recorder;
  // The relay's hook captures this and reads its value at the moment the relay ends, which tells
  // whether the recorder had finished by then.
  auto stopped = recorder->stopped;
  parts.relays.push_back(rt::spawn(ex, noted(log, "relay", [log, stopped] {
                                     log->push_back(stopped.borrow() ? "recorder stopped"
                                                                     : "recorder running");
                                   })));
  auto stop_task = rt::spawn(ex, lib::dhan_stop_tasks(std::move(parts)));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(log->empty());  // nothing before the token
  token.cancel();
  ASSERT_TRUE(runtime_.block_on(rt::timeout(5s, stop_task.join())));
  EXPECT_EQ(*log, (std::vector<std::string>{"connect", "market feed", "market close",
                                            "order updates", "recorder stopped", "relay"}));
  // The front door's waits for an order slot end with the back end.
  EXPECT_TRUE(front_token_.is_cancelled());
}

TEST_F(DhanStart, TheBoundedStopEndsWellInsideItsDeadlineAfterForwardingWhatWasPublished) {
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  auto market = started->market_events.subscribe();
  auto trading = started->trading_events.subscribe();
  const lib::DhanState& state = *started->state;
  for (int i = 0; i < 3; ++i) lib::dhan_publish_event(state, 1, "order", json{{"n", i}});
  lib::dhan_publish_event(state, 0, "notification", json{{"n", 9}});
  // Cancelled right after publishing, so the relays may not have forwarded anything yet; they have
  // to drain what is queued before they end.
  started->token.cancel();
  started->token.cancel();  // a second cancellation changes nothing
  const auto begun = std::chrono::steady_clock::now();
  const auto report = stop(std::move(*started));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  EXPECT_EQ(report.aborted, std::vector<std::string>{});
  for (int i = 0; i < 3; ++i) {
    // try_recv does not wait: once the stop has returned, the published events have to be in the
    // receiver already.
    auto got = trading.try_recv();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ((**got)["event"], "order");
    EXPECT_EQ((**got)["data"], (json{{"n", i}}));
  }
  auto got = market.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ((**got)["data"], (json{{"n", 9}}));
}

TEST_F(DhanStart, ATaskIgnoringTheTokenIsNamedAndAbortedAtTheDeadline) {
  auto stop_clock = std::make_shared<rt::ManualMonotonicClock>();
  auto o = options();
  // The stop's deadline runs on this manual clock, so the test decides when it passes and need not
  // wait for real seconds.
  o.frame.stop_clock = stop_clock;
  auto started = start(std::move(o));
  ASSERT_TRUE(started) << started.error();
  auto log = std::make_shared<std::vector<std::string>>();
  // Copied before the back end is moved into the stop. The copy refers to the same tasks, so it
  // can add one and then watch the rest finish.
  const rt::TaskGroup group = started->tasks;
  (void)group.spawn(runtime_.executor(), "stubborn", noted(log, "stubborn"));
  auto stopping =
      rt::spawn(runtime_.executor(), broker_core::runtime::stop_backend(std::move(*started)));
  // One sleeper means that the stop is now waiting on its deadline. An earlier advance could be
  // lost, as the sleep would then be measured from the later time.
  ASSERT_TRUE(stop_clock->wait_for_sleepers(1, 5s));
  // Everything else stops on the token.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (group.running() != std::vector<std::string>{"stubborn"} &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(group.running(), std::vector<std::string>{"stubborn"});
  // The stubborn task is still alive: the others having ended does not cut its time short.
  EXPECT_TRUE(log->empty());
  stop_clock->advance(5s);
  auto report = runtime_.block_on(rt::timeout(5s, stopping.join()));
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((**report).aborted, std::vector<std::string>{"stubborn"});
  // The note comes from the task's destructor, so the task was really torn down and not just named
  // in the report.
  EXPECT_EQ(*log, std::vector<std::string>{"stubborn"});
}

TEST_F(DhanStart, RelaysForwardEventsInOrderOnTheirOwnStreams) {
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  auto market = started->market_events.subscribe();
  auto trading = started->trading_events.subscribe();
  const lib::DhanState& state = *started->state;
  for (int i = 0; i < 50; ++i) {
    lib::dhan_publish_event(state, i % 2, i % 2 == 0 ? "tick" : "order", json{{"n", i}});
  }
  // Even numbers went to market and odd ones to trading. An event on the wrong stream would put an
  // unexpected n at its front, so this loop checks the separation as well as the order.
  for (int i = 0; i < 50; ++i) {
    auto& stream = i % 2 == 0 ? market : trading;
    auto got = runtime_.block_on(rt::timeout(5s, stream.recv()));
    ASSERT_TRUE(got && *got) << i;
    EXPECT_EQ((***got)["event"], i % 2 == 0 ? "tick" : "order");
    EXPECT_EQ((***got)["data"], (json{{"n", i}}));
  }
  // Stopped, so that no task of it outlives the test waiting on its state.
  (void)stop(std::move(*started));
}

// Ten events meet a trading queue of four while its relay cannot run. Events 0 to 5 are lost and 6
// to 9 remain, so the relay first sends a resync and then forwards those four.
TEST_F(DhanStart, ALaggingRelaySendsOneResyncPerLagNoticeThenTheOldestHeldEvents) {
  // One thread: the relay cannot run while the burst below is published.
  rt::Runtime one{1};
  auto o = options();
  o.frame.trading_capacity = 4;
  auto run = [](lib::DhanSettings s, broker_core::limiter::RateLimiter limiter,
                lib::DhanStartOptions o)
      -> rt::Task<std::pair<StartResult, broker_core::events::EnvelopeReceiver>> {
    auto started =
        co_await lib::start_dhan_backend(std::move(s), std::move(limiter), nullptr, std::move(o));
    broker_core::events::EnvelopeReceiver out;
    if (started) {
      out = started->trading_events.subscribe();
      // There is no co_await between the first event and the last, so the single thread cannot
      // switch to the relay in the middle.
      for (int i = 0; i < 10; ++i) lib::dhan_publish_event(*started->state, 1, "order", json(i));
    }
    co_return std::pair{std::move(started), std::move(out)};
  };
  auto [started, out] =
      one.block_on(run(settings(), broker_core::limiter::RateLimiter(front_token_), std::move(o)));
  ASSERT_TRUE(started) << started.error();
  std::vector<json> seen;
  for (int i = 0; i < 5; ++i) {
    auto got = one.block_on(rt::timeout(5s, out.recv()));
    ASSERT_TRUE(got && *got) << i;
    seen.push_back(json{{"data", (***got)["data"]}, {"event", (***got)["event"]}});
  }
  EXPECT_EQ(seen, (std::vector<json>{{{"data", json::object()}, {"event", "resync_required"}},
                                     {{"data", 6}, {"event", "order"}},
                                     {{"data", 7}, {"event", "order"}},
                                     {{"data", 8}, {"event", "order"}},
                                     {{"data", 9}, {"event", "order"}}}));
  // Six lost events gave one resync, not six, and nothing follows the events that were held.
  EXPECT_FALSE(out.try_recv());
  (void)one.block_on(broker_core::runtime::stop_backend(std::move(*started)));
}

TEST_F(DhanStart, TheTradingSnapshotIsFourEventsUnderOneSection) {
  auto o = options();
  // The rig's clock moves only when it is set, which could make the timestamps all equal. The
  // system clock gives the watermark comparison below real times to compare.
  o.clock = rt::system_clock();
  auto started = start(std::move(o));
  ASSERT_TRUE(started) << started.error();
  const lib::DhanState& state = *started->state;
  const auto data = [](const std::vector<json>& events) {
    std::vector<json> out;
    for (const auto& e : events) out.push_back(json{{"data", e["data"]}, {"event", e["event"]}});
    return out;
  };
  // Before any reconciliation.
  auto empty = runtime_.block_on(started->snapshot_provider(1));
  // With nothing reconciled the snapshot still has its four events, with empty lists and revision
  // 0. Not synced and without an error is reported as synchronizing.
  EXPECT_EQ(data(empty),
            (std::vector<json>{
                {{"data", json::object()}, {"event", "snapshot_watermark"}},
                {{"data", json::array()}, {"event", "orders_snapshot"}},
                {{"data", {{"positions", json::array()}, {"revision", 0}}}, {"event", "position"}},
                {{"data", {{"error", ""}, {"synced", false}, {"synchronizing", true}}},
                 {"event", "sync_status"}}}));
  {
    std::lock_guard lock(state.trading_mutex);
    // Orders are keyed by text, so 100 comes before 20 in the snapshot although 20 is added first
    // and is the smaller number.
    state.book.orders.emplace("20", std::make_shared<const json>(json{{"order_id", "20"}}));
    state.book.orders.emplace("100", std::make_shared<const json>(json{{"order_id", "100"}}));
    state.book.positions =
        std::make_shared<const json>(json::array({json{{"net_qty", 75}}, json{{"net_qty", -50}}}));
    state.book.positions_revision = 7;
    state.book.synced = true;
  }
  const auto full = lib::dhan_socket_snapshot(state, 1);
  EXPECT_EQ(
      data(full),
      (std::vector<json>{
          {{"data", json::object()}, {"event", "snapshot_watermark"}},
          {{"data", {{{"order_id", "100"}}, {{"order_id", "20"}}}}, {"event", "orders_snapshot"}},
          {{"data", {{"positions", {{{"net_qty", 75}}, {{"net_qty", -50}}}}, {"revision", 7}}},
           {"event", "position"}},
          {{"data", {{"error", ""}, {"synced", true}, {"synchronizing", false}}},
           {"event", "sync_status"}}}));
  // The watermark must not be later than the events after it; equal times are allowed, as two
  // stamps can coincide.
  const auto watermark = foundation::time::parse_rfc3339(full[0]["ts"].get<std::string>()).value();
  for (std::size_t i = 1; i < full.size(); ++i) {
    EXPECT_LE(watermark, foundation::time::parse_rfc3339(full[i]["ts"].get<std::string>()).value());
  }
  // The market snapshot has no chains to describe yet: only the feed's state.
  EXPECT_EQ(data(runtime_.block_on(started->snapshot_provider(0))),
            (std::vector<json>{{{"data", {{"connected", false}, {"status", "Disconnected"}}},
                                {"event", "connection_status"}}}));
  // Stopped, so that no task of it outlives the test waiting on its state.
  (void)stop(std::move(*started));
}

}  // namespace
}  // namespace dhan_backend::tests
