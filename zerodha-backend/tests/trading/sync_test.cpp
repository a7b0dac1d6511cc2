// The positions synchronisation against the fake Kite (agreement, retries, the disagreement
// path, updates held back and replayed, lost epochs and logins) and the whole trading path with
// the fake ticker: connect, synchronise, then order postbacks (a partial fill, a rejection)
// applied in order and published as the common order record.
#include "zerodha-backend/src/trading/state.h"

#include "foundation/src/json/decode.h"
#include "foundation/src/json/json.h"
#include "testing/fakes/kite/fake_ticker.h"
#include "zerodha-backend/src/market/workers.h"
#include "zerodha-backend/src/trading/fills.h"
#include "zerodha-backend/src/trading/stream.h"
#include "zerodha-backend/tests/trading/trading_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <thread>

namespace zerodha_backend::trading {
namespace {

using namespace trading_testing;
using ::testing::ElementsAre;
using ::testing::fakes::FakeReply;
using ::testing::fakes::kite::KiteFault;

// Drives position synchronisation and live order updates against fakes, and checks the trading
// state, the published events and the number of broker requests. The fixture tests mostly follow
// one path: load orders, derive positions from their fills, call connect to raise the epoch and
// hold updates back, then run a synchronisation for that epoch and the login's generation. Faults
// queued before a run replace or slow chosen replies, and a slow reply leaves time to send
// updates, reconnect or log in while the run is still reading. The last test starts the ticker
// workers instead, and the synchronisation follows from their connect.
constexpr const char* kNotReconciled =
    "Positions and fills did not reconcile after three reads. Prior positions retained; refresh "
    "manually.";

// Each test gets its own rig, already logged in. The epoch is passed in by the test, while the
// login generation is taken from the fixture, so a test that logs in again must store the new
// generation before its next run.
struct SyncTest : ::testing::Test {
  SyncTest() { generation = rig.log_in(); }

  // Blocks until the run ends, so it suits tests that only look at the outcome. Tests that act in
  // the middle of a run use spawn_sync and join.
  std::expected<void, ApiError> sync(std::uint64_t epoch) {
    return rig.kite.run(run_position_sync(rig.state, epoch, generation, {}));
  }
  rt::JoinHandle<std::expected<void, ApiError>> spawn_sync(std::uint64_t epoch) {
    return rt::spawn(rig.kite.runtime.executor(),
                     run_position_sync(rig.state, epoch, generation, {}));
  }
  // The handle yields a result inside a result: the outer one says whether the task finished, the
  // inner one is the run's own. An unfinished task becomes a sync error, so callers have one kind
  // of failure to check.
  std::expected<void, ApiError> join(const rt::JoinHandle<std::expected<void, ApiError>>& h) {
    auto joined = rig.kite.run(h.join());
    if (!joined) return std::unexpected(ApiError::sync("the run did not finish"));
    return *joined;
  }
  // Counts since the rig was built, not since the last run, so expectations after a second run
  // include the requests of the first.
  std::size_t requests(std::string_view path) {
    return rig.kite.fake.requests_to("GET", path).size();
  }

  TradingRig rig;
  std::uint64_t generation = 0;
};

// Fills and positions agree here: A bought 75, B sold 25 and C filled nothing, so both sides give
// 50 and one round is enough. A round reads the orders, then the positions, then the orders again,
// hence two order requests and one positions request.
TEST_F(SyncTest, AnAgreeingReadInstallsBothBooksAndAnnouncesThem) {
  rig.kite.fake.add_order(kite_json(nfo_order("A", "BUY", 75, 75, 100.0, "COMPLETE")));
  rig.kite.fake.add_order(kite_json(nfo_order("B", "SELL", 75, 25, 110.0, "OPEN")));
  rig.kite.fake.add_order(kite_json(nfo_order("C", "BUY", 75, 0, 0.0, "REJECTED")));
  rig.kite.fake.derive_positions_from_fills();
  const auto epoch = rig.connect();

  auto synced = sync(epoch);
  ASSERT_TRUE(synced.has_value()) << error::api_error_debug(synced.error());
  // The order matters to listeners: the start is announced first, then the two books, and synced
  // turns true only in the last event.
  EXPECT_THAT(rig.event_names(),
              ElementsAre("sync_status", "orders_snapshot", "position", "sync_status"));
  auto events = rig.events.events();
  EXPECT_EQ(events[0].data, (nlohmann::json{{"synced", false}, {"synchronizing", true}}));
  EXPECT_EQ(events[3].data,
            (nlohmann::json{{"error", nullptr}, {"synced", true}, {"synchronizing", false}}));
  ASSERT_EQ(events[1].data.size(), 3u);
  EXPECT_EQ(events[1].data[0]["order_id"], "A");
  EXPECT_FALSE(events[1].data[0].contains("guid"));  // the common record, not Kite's object
  ASSERT_EQ(events[2].data.size(), 1u);
  EXPECT_EQ(events[2].data[0]["net_qty"], 50);

  auto t = rig.trading();
  EXPECT_TRUE(t.synced);
  EXPECT_FALSE(t.synchronizing);
  EXPECT_EQ(t.book_generation, generation);
  EXPECT_EQ(t.orders.size(), 3u);
  // The baseline is the cumulative fill already counted in the position. A later update of B moves
  // the book only by what exceeds it.
  EXPECT_EQ(t.fill_baselines.at("B").filled_quantity, 25);
  EXPECT_EQ(rig.state.positions_revision.subscribe().borrow(), 1u);
  EXPECT_EQ(requests("/orders"), 2u);
  EXPECT_EQ(requests("/portfolio/positions"), 1u);

  // In step now: a further fill of B moves the synchronised position.
  KiteOrder more = nfo_order("B", "SELL", 75, 50, 110.0, "OPEN");
  // The builder gives every order the same timestamp, so a further update of the same order is
  // given a later one. Its filled quantity is cumulative: going from 25 to 50 sells 25 more and
  // leaves 75 - 50 = 25.
  more.exchange_update_timestamp = "2026-12-16 09:16:00";
  ASSERT_TRUE(apply_order_update(rig.state, more));
  EXPECT_EQ(rig.trading().positions.begin()->second.quantity, 25);
}

// The fills say 75 - 75 = 0 while each positions reply still says 75, so no round can agree. The
// run must give up after three rounds and leave the book of the earlier run untouched.
TEST_F(SyncTest, PositionsThatDisagreeWithTheFillsAreNeverInstalled) {
  rig.kite.fake.add_order(kite_json(nfo_order("A", "BUY", 75, 75, 100.0, "COMPLETE")));
  rig.kite.fake.derive_positions_from_fills();
  ASSERT_TRUE(sync(rig.connect()).has_value());
  const auto before = rig.trading();

  // Kite's positions lag a new fill on every read.
  rig.kite.fake.set_positions(R"({"net":[{"exchange":"NFO","tradingsymbol":"NIFTY25DEC26000CE",
      "product":"MIS","instrument_token":9604354,"quantity":75,"multiplier":1,
      "average_price":100.0,"buy_quantity":75,"buy_value":7500.0,"day_buy_quantity":75,
      "day_buy_value":7500.0}],"day":[]})");
  rig.kite.fake.add_order(kite_json(nfo_order("B", "SELL", 75, 75, 110.0, "COMPLETE")));
  const auto events_before = rig.events.events().size();
  std::uint64_t epoch = 0;
  {
    // Reads the current epoch instead of calling connect, which would raise it and clear synced.
    // The lock is released at the end of this block, before the run needs the same state.
    std::lock_guard lk(rig.state.trading->mu);
    epoch = rig.state.trading->value.connection_epoch;
  }
  const auto started = std::chrono::steady_clock::now();
  auto failed = sync(epoch);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ApiError::sync(kNotReconciled));
  // Only a lower bound is checked, since the time taken by the requests comes on top of the
  // pauses.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);  // two pauses between reads
  EXPECT_EQ(requests("/portfolio/positions"), 1u + 3u);
  // Each of the three rounds reads the orders twice, so six requests join the two of the first
  // run.
  EXPECT_EQ(requests("/orders"), 2u + 6u);

  auto events = rig.events.events();
  ASSERT_EQ(events.size(), events_before + 3);
  EXPECT_EQ(events[events_before].event, "sync_status");
  EXPECT_EQ(events[events_before + 1].event, "notification");
  // The user sees the same text that the run returns, that the final status carries and that
  // last_error keeps.
  EXPECT_EQ(events[events_before + 1].data,
            (nlohmann::json{{"message", kNotReconciled}, {"type", "error"}}));
  EXPECT_EQ(events[events_before + 2].event, "sync_status");
  EXPECT_EQ(
      events[events_before + 2].data,
      (nlohmann::json{{"error", kNotReconciled}, {"synced", false}, {"synchronizing", false}}));

  auto after = rig.trading();
  EXPECT_FALSE(after.synced);
  EXPECT_FALSE(after.synchronizing);
  EXPECT_EQ(after.last_error, kNotReconciled);
  // The orders and the fill baselines must stay together with the positions. New baselines beside
  // old positions would count B's sale as already applied, and it would never reach the book.
  EXPECT_EQ(after.positions, before.positions);  // previous book retained
  EXPECT_EQ(after.orders, before.orders);
  EXPECT_EQ(after.fill_baselines, before.fill_baselines);

  // Updates are held back until a synchronisation succeeds.
  ASSERT_TRUE(apply_order_update(rig.state, nfo_order("B", "SELL", 75, 75, 110.0, "COMPLETE")));
  // The update is accepted but only queued, because synced is false after the failed run even
  // though no run is in progress.
  EXPECT_EQ(rig.trading().pending_updates.size(), 1u);
}

// The two order reads of a round must show the same fills, otherwise the positions read between
// them cannot be tied to either. The first round sees A go from 0 to 75 filled and is dropped,
// although its positions already match the later list.
TEST_F(SyncTest, AFillBetweenTheTwoOrderReadsMeansAnotherRead) {
  rig.kite.fake.add_order(kite_json(nfo_order("A", "BUY", 75, 75, 100.0, "COMPLETE")));
  rig.kite.fake.derive_positions_from_fills();
  // The first order read still shows A unfilled.
  const std::string unfilled = R"({"status":"success","data":[)" +
                               kite_json(nfo_order("A", "BUY", 75, 0, 0.0, "OPEN")) + "]}";
  rig.kite.fake.fail_next("GET", "/orders", KiteFault::custom(FakeReply::json(unfilled)));
  auto synced = sync(rig.connect());
  ASSERT_TRUE(synced.has_value()) << error::api_error_debug(synced.error());
  // Two rounds of two order reads each: the replaced reply spoils the first round, and the second
  // sees the fake's real list both times.
  EXPECT_EQ(requests("/orders"), 4u);
  EXPECT_EQ(requests("/portfolio/positions"), 2u);
  EXPECT_EQ(rig.trading().positions.begin()->second.quantity, 75);
}

// Only disagreement leads to another round. A request that fails ends the run at once, even when
// rounds are left.
TEST_F(SyncTest, AFailedReadEndsTheRunWithoutAnotherAttempt) {
  rig.kite.fake.add_order(kite_json(nfo_order("A", "BUY", 75, 75, 100.0, "COMPLETE")));
  rig.kite.fake.derive_positions_from_fills();
  // The first positions read disagrees; the second fails outright.
  rig.kite.fake.fail_next(
      "GET", "/portfolio/positions",
      KiteFault::custom(FakeReply::json(R"({"status":"success","data":{"net":[],"day":[]}})")));
  // Queued faults are used in the order they were added, so this one meets the second round's
  // positions request.
  rig.kite.fake.fail_next("GET", "/portfolio/positions", KiteFault::server_error(503));
  auto failed = sync(rig.connect());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ApiError::broker(503, "GeneralException", "Something went wrong"));
  EXPECT_EQ(requests("/portfolio/positions"), 2u);
  // Two order reads belong to the first round and one to the second, which stops at its positions
  // read before reading the orders again.
  EXPECT_EQ(requests("/orders"), 3u);
  EXPECT_EQ(rig.trading().last_error, "Something went wrong");
  EXPECT_EQ(rig.event_names().back(), "sync_status");
}

// Malformed order lists are errors in their own right and must not be taken for a disagreement
// that another read might settle. The first case repeats an identical record, so even a harmless
// looking duplicate is refused.
TEST_F(SyncTest, BadBrokerRecordsFailTheRun) {
  struct Case {
    std::string name;
    std::string orders_reply;
    std::string text;
  };
  const std::string a = kite_json(nfo_order("A", "BUY", 75, 75, 100.0, "COMPLETE"));
  const std::vector<Case> cases = {
      {"an order id twice", R"({"status":"success","data":[)" + a + "," + a + "]}",
       "Duplicate broker orders"},
      {"an order that does not read", R"({"status":"success","data":[{"order_id":7}]})",
       "Invalid broker response shape"},
      {"an order without a side",
       R"({"status":"success","data":[{"order_id":"A","exchange":"NFO","tradingsymbol":"X","product":"MIS"}]})",
       "Invalid cumulative order fill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count of 2 covers both order reads of a round, so a good second list cannot hide the bad
    // first one.
    rig.kite.fake.fail_next("GET", "/orders", KiteFault::custom(FakeReply::json(c.orders_reply)),
                            2);
    auto failed = sync(rig.connect());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(error::api_error_text(failed.error()), c.text);
    EXPECT_FALSE(rig.trading().synced);
    // A run that stops at the first bad list leaves the second reply queued, and it would
    // otherwise be served to the next case.
    rig.kite.fake.clear_faults();
  }
}

// After a connect the book is not in step, so updates wait in the buffer. They are applied on top
// of the books read from Kite and before anything is published.
TEST_F(SyncTest, UpdatesHeldBackDuringTheRunAreReplayedInArrivalOrder) {
  rig.kite.fake.add_order(kite_json(nfo_order("A", "BUY", 75, 75, 100.0, "COMPLETE")));
  rig.kite.fake.derive_positions_from_fills();
  // The positions reply trickles in, so the run is still reading when the updates arrive.
  rig.kite.fake.fail_next("GET", "/portfolio/positions",
                          KiteFault::slow_body(std::chrono::milliseconds(100), 200));
  const auto epoch = rig.connect();
  auto run = spawn_sync(epoch);
  // Once the positions request is seen, the first order read is over and the slow reply keeps the
  // run open for the updates below.
  ASSERT_TRUE(eventually([&] { return requests("/portfolio/positions") == 1; }));
  // Fills Kite's lists do not show yet: B sells 25, then 50; C is rejected.
  ASSERT_TRUE(apply_order_update(rig.state, nfo_order("B", "SELL", 75, 25, 110.0, "OPEN")));
  KiteOrder b2 = nfo_order("B", "SELL", 75, 50, 110.0, "OPEN");
  b2.exchange_update_timestamp = "2026-12-16 09:15:05";
  ASSERT_TRUE(apply_order_update(rig.state, b2));
  ASSERT_TRUE(apply_order_update(rig.state, nfo_order("C", "BUY", 75, 0, 0.0, "REJECTED")));
  EXPECT_EQ(rig.event_names(), std::vector<std::string>{"sync_status"});  // nothing yet

  auto synced = join(run);
  ASSERT_TRUE(synced.has_value()) << error::api_error_debug(synced.error());
  auto t = rig.trading();
  EXPECT_TRUE(t.pending_updates.empty());
  // The fills are cumulative, so the two updates of B come to 50 and not 75. Replayed in the wrong
  // order, the older 25 would be the last one seen.
  EXPECT_EQ(t.orders.at("B").filled_quantity, 50);
  EXPECT_EQ(t.orders.at("C").status, "REJECTED");
  const auto& p = t.positions.begin()->second;
  EXPECT_EQ(p.quantity, 25);
  // B closes 50 of the 75 bought at 100 for 110 each: 50 * (110 - 100) = 500. The position left is
  // 75 - 50 = 25.
  EXPECT_DOUBLE_EQ(p.realised, 500.0);
  EXPECT_EQ(t.fill_baselines.at("B").filled_quantity, 50);
  // The replay publishes no order events of its own; the snapshot already contains B and C.
  EXPECT_THAT(rig.event_names(),
              ElementsAre("sync_status", "orders_snapshot", "position", "sync_status"));
}

// Unlike the run after a connect, a refresh starts from books that are valid. They stay marked as
// synced and keep moving while their replacement is read.
TEST_F(SyncTest, ARefreshOfBooksInStepLeavesThemInStepAndMovingUntilTheNewBooksReplaceThem) {
  rig.kite.fake.add_order(kite_json(nfo_order("A", "BUY", 75, 75, 100.0, "COMPLETE")));
  rig.kite.fake.derive_positions_from_fills();
  const auto epoch = rig.connect();
  ASSERT_TRUE(sync(epoch).has_value());
  const auto events_before = rig.events.events().size();

  rig.kite.fake.fail_next("GET", "/portfolio/positions",
                          KiteFault::slow_body(std::chrono::milliseconds(100), 200));
  auto run = spawn_sync(epoch);
  ASSERT_TRUE(eventually([&] { return requests("/portfolio/positions") == 2; }));
  auto t = rig.trading();
  EXPECT_TRUE(t.synced);
  EXPECT_TRUE(t.synchronizing);
  // The events of the first run come before this index, so this is the start announced by the
  // refresh.
  const auto started = rig.events.events().at(events_before);
  EXPECT_EQ(started.event, "sync_status");
  EXPECT_EQ(started.data, (nlohmann::json{{"synced", true}, {"synchronizing", true}}));

  // A fill while the books are read moves the book at once, and is counted once in the new one.
  ASSERT_TRUE(apply_order_update(rig.state, nfo_order("B", "SELL", 75, 25, 110.0, "OPEN")));
  // Applied at once to the old book: 75 - 25 = 50.
  EXPECT_EQ(rig.trading().positions.begin()->second.quantity, 50);
  ASSERT_TRUE(join(run).has_value());
  t = rig.trading();
  EXPECT_TRUE(t.synced);
  EXPECT_FALSE(t.synchronizing);
  EXPECT_TRUE(t.pending_updates.empty());
  // The fake's lists never show B, so the books read from Kite give 75. The 50 comes from
  // replaying the update on them; without the replay the fill would be lost when the old book is
  // replaced.
  EXPECT_EQ(t.positions.begin()->second.quantity, 50);
  EXPECT_EQ(t.fill_baselines.at("B").filled_quantity, 25);
}

// The start of a refresh leaves synced true, so the failure itself has to clear it. The positions
// stay readable but are no longer presented as current.
TEST_F(SyncTest, AFailedRefreshKeepsTheBooksButTheyAreNoLongerInStep) {
  rig.kite.fake.add_order(kite_json(nfo_order("A", "BUY", 75, 75, 100.0, "COMPLETE")));
  rig.kite.fake.derive_positions_from_fills();
  const auto epoch = rig.connect();
  ASSERT_TRUE(sync(epoch).has_value());
  const auto before = rig.trading().positions;

  rig.kite.fake.fail_next("GET", "/portfolio/positions", KiteFault::server_error(503));
  ASSERT_FALSE(sync(epoch).has_value());
  const auto t = rig.trading();
  EXPECT_EQ(t.positions, before);
  EXPECT_FALSE(t.synced);
  EXPECT_EQ(t.last_error, "Something went wrong");
}

TEST_F(SyncTest, ARefreshForAnotherLoginStartsOutOfStep) {
  rig.kite.fake.derive_positions_from_fills();
  const auto epoch = rig.connect();
  ASSERT_TRUE(sync(epoch).has_value());
  {
    // Makes the installed books look like those of another login while synced is still true, so
    // the run has to notice the generation alone.
    std::lock_guard lk(rig.state.trading->mu);
    rig.state.trading->value.book_generation = generation - 1;  // the books of an earlier login
  }
  rig.kite.fake.fail_next("GET", "/portfolio/positions",
                          KiteFault::slow_body(std::chrono::milliseconds(100), 200));
  auto run = spawn_sync(epoch);
  ASSERT_TRUE(eventually([&] { return requests("/portfolio/positions") == 2; }));
  // Checked while the positions are still being read: books of another login may not pass as
  // current even for the length of the refresh.
  EXPECT_FALSE(rig.trading().synced);
  ASSERT_TRUE(join(run).has_value());
  EXPECT_TRUE(rig.trading().synced);
}

// The buffer has a fixed limit. Once an update has been refused, the held back sequence has a gap,
// so the run must fail instead of installing books without that update.
TEST_F(SyncTest, MoreThan4096HeldBackUpdatesFailTheRunAndTheNextStartsClean) {
  rig.kite.fake.derive_positions_from_fills();
  rig.kite.fake.fail_next("GET", "/portfolio/positions",
                          KiteFault::slow_body(std::chrono::milliseconds(2000), 100));
  const auto epoch = rig.connect();
  auto run = spawn_sync(epoch);
  ASSERT_TRUE(eventually([&] { return requests("/portfolio/positions") == 1; }));
  for (int i = 0; i < 4096; ++i) {
    // Each update has its own order id, so the limit is reached by the number of updates, whatever
    // a repeated order would do.
    ASSERT_TRUE(apply_order_update(rig.state, nfo_order(std::to_string(i), "BUY", 75, 0, 0.0)));
  }
  EXPECT_FALSE(apply_order_update(rig.state, nfo_order("x", "BUY", 75, 0, 0.0)).has_value());
  auto failed = join(run);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            ApiError::sync("Order buffer overflow; refresh positions for a fresh baseline"));
  // Here the status comes before the notification, the reverse of the path where positions and
  // fills disagree.
  EXPECT_THAT(rig.event_names(), ElementsAre("sync_status", "sync_status", "notification"));
  EXPECT_TRUE(rig.trading().orders.empty());

  // A run started while none is running begins with an empty buffer.
  auto again = sync(epoch);
  // The epoch is the same and connect is not called, so the run itself has to empty the buffer and
  // clear the overflow flag.
  ASSERT_TRUE(again.has_value()) << error::api_error_debug(again.error());
  EXPECT_TRUE(rig.trading().pending_updates.empty());
  EXPECT_FALSE(rig.trading().pending_overflowed);
}

// A run is bound to the epoch and the login it started with. When either changes during a read,
// its results belong to a connection or session that is gone, so it ends as unauthorized without a
// failure status or a notification.
TEST_F(SyncTest, ARunWhoseEpochOrLoginWentAwayChangesAndPublishesNothing) {
  rig.kite.fake.derive_positions_from_fills();
  struct Case {
    std::string name;
    std::function<void()> interrupt;
  };
  const std::vector<Case> cases = {
      {"the trading stream reconnects",
       [&] {
         module_events::publish_connection_status(rig.state, module_events::Feed::Trading, true);
       }},
      {"the user logs in again", [&] { (void)rig.log_in(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.kite.fake.fail_next("GET", "/portfolio/positions",
                            KiteFault::slow_body(std::chrono::milliseconds(1000), 200));
    // Requests add up over the cases, so the wait below is for one more than this count.
    const auto positions_before = requests("/portfolio/positions");
    const auto epoch = rig.connect();
    auto run = spawn_sync(epoch);
    ASSERT_TRUE(
        eventually([&] { return requests("/portfolio/positions") == positions_before + 1; }));
    const auto events_before = rig.events.events().size();
    c.interrupt();
    auto ended = join(run);
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), ApiError::unauthorized());
    // The interruption may announce a connection status itself; an event of any other kind would
    // have come from the abandoned run.
    for (std::size_t i = events_before; i < rig.events.events().size(); ++i) {
      EXPECT_EQ(rig.events.events()[i].event, "connection_status");
    }
    EXPECT_FALSE(rig.trading().synced);
    // The second case logs in again, and the fixture's runs need the current generation; with the
    // old one the run further down would be refused for the wrong reason.
    generation = rig.kite.store->generation();
  }

  // A dead token: the client invalidates the session and the run ends the same way.
  rig.kite.fake.fail_next("GET", "/portfolio/positions", KiteFault::token_exception());
  const auto events_before = rig.events.events().size();
  auto ended = sync(rig.connect());
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), ApiError::unauthorized());
  EXPECT_FALSE(rig.kite.store->session_access_token().has_value());
  EXPECT_EQ(rig.events.events().size(), events_before + 1);  // only the start
}

// Both runs are spawned for the same epoch before either is joined, and the slow reply gives them
// time to collide.
TEST_F(SyncTest, TwoRunsNeverOverlap) {
  rig.kite.fake.derive_positions_from_fills();
  rig.kite.fake.fail_next("GET", "/portfolio/positions",
                          KiteFault::slow_body(std::chrono::milliseconds(100), 200));
  const auto epoch = rig.connect();
  auto first = spawn_sync(epoch);
  auto second = spawn_sync(epoch);
  ASSERT_TRUE(join(first).has_value());
  ASSERT_TRUE(join(second).has_value());
  // Two complete sequences in a row show that the waiting run does not even announce its start
  // until the other has ended.
  EXPECT_THAT(rig.event_names(),
              ElementsAre("sync_status", "orders_snapshot", "position", "sync_status",
                          "sync_status", "orders_snapshot", "position", "sync_status"));
  EXPECT_EQ(requests("/orders"), 4u);
}

// The whole path: the back end's ticker workers with the trading services against the fake
// Kite and the fake ticker.
TEST(TradingStream, PostbacksAfterTheConnectSyncMoveTheBooksAsCommonOrderRecords) {
  TradingRig rig;
  const auto generation = rig.log_in();
  (void)generation;
  rig.kite.fake.add_order(kite_json(nfo_order("A", "BUY", 75, 75, 100.0, "COMPLETE")));
  rig.kite.fake.derive_positions_from_fills();
  ::testing::fakes::kite::FakeTicker ticker("fake_kite_api_key", rig.kite.token);

  std::vector<std::uint32_t> looked_up;
  // The lookup runs on the workers' side while the test reads the list, so both take this lock.
  std::mutex looked_up_mu;
  market::StreamServices base = market::default_stream_services();
  // Notes the tokens asked for and returns the same row whatever they are, which is enough because
  // every order here is for this one instrument.
  base.lookup_instruments_by_tokens = [&](const std::vector<std::uint32_t>& tokens) {
    std::lock_guard lk(looked_up_mu);
    looked_up.insert(looked_up.end(), tokens.begin(), tokens.end());
    app::MasterInstrument row;
    row.instrument_token = 9604354;
    row.tradingsymbol = "NIFTY25DEC26000CE";
    row.name = "NIFTY";
    row.lot_size = 75;
    row.instrument_type = "CE";
    row.segment = "NFO-OPT";
    row.exchange = "NFO";
    return std::expected<std::vector<app::MasterInstrument>, ApiError>(
        std::vector<app::MasterInstrument>{row});
  };
  // The streamed set follows the open positions, as the chain services' computation does.
  base.desired_subscription_tokens = [](app::SubscriptionSet& working,
                                        const std::vector<app::MasterInstrument>&) {
    working.desired_tokens.insert(working.position_tokens.begin(), working.position_tokens.end());
    return std::expected<void, ApiError>{};
  };
  market::StreamContext context;
  context.session = rig.kite.store;
  context.ticker_url = ticker.url();
  context.market_data = std::make_shared<market::MarketDataState>(rt::system_clock());
  // The lookup and the subscription rule are replaced in base first, because the trading services
  // are built on top of what it holds here.
  context.services = with_trading_services(base);
  auto workers =
      rt::spawn(rig.kite.runtime.executor(), market::start_broker_workers(rig.state, context));
  // Stops the workers on every way out, including a failed ASSERT. It is declared after the
  // objects the workers refer to and is therefore destroyed before them, so the cancel and the
  // wait happen while the ticker, the lookup list and the rig still exist.
  struct StopWorkers {
    TradingRig& rig;
    rt::JoinHandle<void>& workers;
    ~StopWorkers() {
      rig.state.token.cancel();
      EXPECT_TRUE(eventually([this] { return workers.is_finished(); }));
    }
  } stop_workers{rig, workers};

  ASSERT_TRUE(rig.events.wait_for("orders_snapshot"));
  // The snapshot is published before the run's closing status, so seeing it is not enough;
  // postbacks sent before synced is true could be held back instead of published one by one.
  ASSERT_TRUE(eventually([&] { return rig.trading().synced; }));
  EXPECT_EQ(rig.events.named("position").at(0).data.at(0)["instrument"]["underlying"], "NIFTY");
  const auto before = rig.events.events().size();

  // A sell that fills in part, then a buy Kite rejects.
  const auto b = rig.kite.fake.add_order(kite_json(nfo_order("B", "SELL", 75, 0, 0.0, "OPEN")));
  rig.kite.fake.set_order_status(b, "OPEN", 25, 110.0);
  ticker.send_order_postback(nlohmann::json::parse(rig.kite.fake.order_record(b)));
  const auto c = rig.kite.fake.add_order(kite_json(nfo_order("C", "BUY", 75, 0, 0.0, "OPEN")));
  rig.kite.fake.set_order_status(c, "REJECTED", 0, 0.0, "Insufficient funds");
  ticker.send_order_postback(nlohmann::json::parse(rig.kite.fake.order_record(c)));

  ASSERT_TRUE(rig.events.wait_for("order", 2));
  auto events = rig.events.events();
  std::vector<module_events::BackendEvent> after(events.begin() + before, events.end());
  std::vector<std::string> names;
  for (const auto& e : after) {
    if (e.event != "connection_status") names.push_back(e.event);
  }
  // The partial fill publishes its order and then the moved position. The rejection fills nothing,
  // so it publishes an order alone.
  EXPECT_THAT(names, ElementsAre("order", "position", "order"));
  std::vector<module_events::BackendEvent> orders;
  for (const auto& e : after) {
    if (e.event == "order") orders.push_back(e);
  }
  ASSERT_EQ(orders.size(), 2u);
  auto partial = foundation::json::decode_json<KiteOrder>(
      nlohmann::json::parse(rig.kite.fake.order_record(b)));
  ASSERT_TRUE(partial.has_value());
  // The expected value is built from the fake's own record with the same conversion, so the
  // published event must match it in every field.
  EXPECT_EQ(orders[0].data, order_json(rig.state, *partial));
  EXPECT_FALSE(orders[0].data.contains("guid"));
  EXPECT_EQ(orders[0].data["filled_quantity"], 25);
  EXPECT_EQ(orders[1].data["status"], "REJECTED");
  EXPECT_EQ(orders[1].data["status_message"], "Insufficient funds");

  const auto* position = &after[1];
  // The list after is not filtered for connection events as names is, so the kind is checked
  // before the data is used.
  ASSERT_EQ(position->event, "position");
  EXPECT_EQ(position->data.at(0)["net_qty"], 50);
  // The partial sale closes 25 of the 75 bought at 100 for 110 each: 25 * (110 - 100) = 250, with
  // 75 - 25 = 50 still open.
  EXPECT_DOUBLE_EQ(position->data.at(0)["realized_mtm"].get<double>(), 250.0);
  auto t = rig.trading();
  EXPECT_EQ(t.orders.at(c).status, "REJECTED");
  EXPECT_EQ(t.positions.size(), 1u);
  EXPECT_TRUE(t.pending_updates.empty());
  {
    // The connect sync asked once (for the position's and the order's token); the postbacks'
    // instrument was known by then.
    std::lock_guard lk(looked_up_mu);
    EXPECT_THAT(looked_up, ElementsAre(9604354u, 9604354u));
  }

  // The open position is streamed, and its ticks mark it to the market: long 50 from 100 to 105.
  ASSERT_TRUE(eventually([&] { return ticker.subscriptions().contains(9604354); }));
  ::testing::fakes::kite::FullPacket tick;
  tick.quote.token = 9604354;
  tick.quote.last_price = 10500;  // paise
  // The tick is sent again on every try, with a short pause for the workers to apply it, so the
  // test does not depend on a single packet arriving at the right moment. The 10500 paise become
  // 105.0 rupees.
  ASSERT_TRUE(eventually([&] {
    ticker.stream(std::span(&tick, 1));
    std::this_thread::sleep_for(20ms);
    return rig.trading().positions.begin()->second.last_price == 105.0;
  }));
  const auto marked = rig.trading().positions.begin()->second;
  // The open part gains 50 * (105 - 100) = 250. Together with the 250 realised by the partial
  // sale, the pnl is 500.
  EXPECT_DOUBLE_EQ(marked.unrealised, 250.0);
  EXPECT_DOUBLE_EQ(marked.pnl, 500.0);
}

}  // namespace
}  // namespace zerodha_backend::trading
