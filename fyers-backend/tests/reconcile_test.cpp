/*
 * Drives the Fyers reconciliation against a fake broker book and checks what it commits, which
 * events it publishes and when orders may be sent. In the first fixture a run asks for the order
 * book, the positions and the trade book in that order, then commits to the shared trading state.
 * Replies are replaced, held or hooked to bring in bad reports, a new sign-in, a socket fill or a
 * dropped caller. The refresh tests go on from there to the pending intents, which go away only
 * after a good run and a full review. The second fixture feeds the same reports to two states and
 * compares their errors, events and caches as text.
 */
#include "fyers-backend/src/state/reconcile.h"

#include "broker-core/src/orders/journal.h"
#include "foundation/src/fs/fs.h"
#include "foundation/src/json/json.h"
#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/execution/journal.h"
#include "fyers-backend/src/normalize/orders.h"
#include "fyers-backend/src/routes/positions_refresh.h"
#include "fyers-backend/src/state/book.h"
#include "fyers-backend/src/state/order_update.h"
#include "fyers-backend/src/state/trade_book.h"
#include "fyers-backend/tests/routes_rig.h"
#include "testing/fakes/fyers/fake_fyers_book.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace fyers_test {
namespace {

namespace fake = testing::fakes::fyers;
using fake::FakeFyersBook;
using fake::FakeFyersOrder;
using fyers_backend::routes::fyers_positions_refresh;
using fyers_backend::state::fyers_ensure_trading_ready;
using fyers_backend::state::fyers_reconcile_snapshot;
using nlohmann::json;
using testing::fakes::FakeGate;

// The status texts are compared byte for byte with dump(), which writes object keys in sorted
// order, so the members here must stay in that order too.
constexpr const char* kStart = R"({"error":"","synced":false,"synchronizing":true})";
constexpr const char* kSynced = R"({"error":"","synced":true,"synchronizing":false})";
// One text for several causes: a feed down, a catalog still loading, no committed run, or a run
// committed under an earlier sign-in. A test that expects it does not learn which one was met.
constexpr const char* kNotReady =
    "Wait for Fyers feeds, data subscription and position/order reconciliation before trading.";
constexpr const char* kUnknown =
    "A Fyers order outcome is unknown. Reconcile the order book before sending more orders.";
constexpr const char* kHoldChanged =
    "The Fyers uncertain order hold changed. Refresh and review the new orders before clearing "
    "it.";
// Matches instrument 101 of the installed catalog, so a position in it comes back with
// exchange_instrument_id 101.
constexpr const char* kCall = "NSE:NIFTY101CE";

// Builds the closing status of a failed run: the error text with both flags false. Built through
// json and dump(), it gets the same key order and escaping as the published event.
std::string failed(const std::string& text) {
  return json{{"error", text}, {"synced", false}, {"synchronizing", false}}.dump();
}

// Each test starts signed in, with the catalog installed and both feeds live, so a run over
// agreeing reports opens the gate. A test then spoils the one thing it is about.
class FyersReconcile : public FyersRoutesRig {
 protected:
  // The base class is built first, so fake_ and state() can be used in the initializer list.
  // Subscribing here, before any run, means that no event of the first run is missed.
  FyersReconcile()
      : book_(fake_.account().client_id), trading_(state().trading_events.subscribe()) {
    book_.serve(fake_);
    install_catalog({option_record(101, "NIFTY", "2026-03-26", 22000),
                     option_record(102, "NIFTY", "2026-03-26", 22000, "PE")});
    // Kept because the gate answers with the generation of the sign-in it accepted, and the tests
    // compare the two.
    generation_ = store_session();
    state().market_feed_live.store(true);
    state().order_feed_live.store(true);
  }

  // A bought and filled call: the three reports agree on it.
  std::string bought(std::int64_t qty = 50) {
    // One fill takes the whole quantity at the limit price, so the order, its single trade and the
    // position all show the same number, 50 by default.
    const auto id = book_.place(FakeFyersOrder{kCall, qty, 1, 1, "INTRADAY", 100.0, "t"});
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns a string.
    EXPECT_TRUE(book_.fill(id, qty, 100.0));
    return id;
  }

  std::expected<void, std::string> reconcile() {
    steady_->advance(1s);  // a fresh second of the request bucket
    return rt_.block_on(fyers_reconcile_snapshot(state_));
  }
  // Gives the generation of the current sign-in when orders may be sent, otherwise the text the
  // user would see.
  std::expected<std::uint64_t, std::string> gate() {
    return rt_.block_on(fyers_ensure_trading_ready(state_));
  }
  std::expected<json, std::string> refresh(json body) {
    steady_->advance(1s);
    return rt_.block_on(fyers_positions_refresh(state_, std::move(body)));
  }

  // The events since the last call, as "name data" texts.
  std::vector<std::string> events() {
    // Takes events until none is queued. A call therefore also discards, and tests use it that way
    // to drop the events of an earlier run before the one they look at.
    std::vector<std::string> out;
    while (auto e = trading_.try_recv()) out.push_back((*e)->event + " " + (*e)->data.dump());
    return out;
  }
  // Only the event names, and the sync_status texts whole.
  std::vector<std::string> shape() {
    // Drains the receiver through events(), so a test gets the events of a run from one of the
    // two, not from both. An order event is cut at its first space to "order", while a sync_status
    // keeps its data because its flags are what the tests check.
    std::vector<std::string> out;
    for (auto& e : events())
      out.push_back(e.starts_with("sync_status") ? e : e.substr(0, e.find(' ')));
    return out;
  }

  // Changes the memory only. The file follows when save_journal() is called, so a test about the
  // file needs both calls in this order.
  void add_intent(const std::string& id) {
    std::lock_guard lock(state().trading_mu);
    state().trading.pending_intents[id] = json{{"symbol", kCall}};
  }
  std::vector<std::string> journal_ids() {
    std::lock_guard lock(state().trading_mu);
    // The ids come in the order of the container, and the tests compare them as lists.
    std::vector<std::string> ids;
    for (const auto& [id, intent] : state().trading.pending_intents) ids.push_back(id);
    return ids;
  }
  // A failed ASSERT returns from this helper but not from the test that called it, which then goes
  // on with the failure recorded.
  void save_journal() {
    auto saved = rt_.block_on(fyers_backend::execution::fyers_save_pending_intents(state_));
    ASSERT_TRUE(saved) << saved.error();
  }
  // A file that cannot be read gives "(none)", which differs from the "{}" of an empty journal, so
  // the two cannot be mixed up in a comparison.
  std::string journal_file() {
    auto text = foundation::fs::read_file(account_dir() / "pending-intents.json");
    return text ? *text : std::string("(none)");
  }
  // Returns a copy made under the lock, so rows taken before a run can be compared with those
  // after it.
  std::vector<json> positions() {
    std::lock_guard lock(state().trading_mu);
    return state().trading.positions;
  }

  FakeFyersBook book_;
  broker_core::events::EventReceiver trading_;
  std::uint64_t generation_ = 0;
};

// Runs the same agreeing reports twice. The first run brings a fill the cache has not seen, the
// second brings nothing new, and the difference shows in the events.
TEST_F(FyersReconcile, AgreeingReportsCommitWithTheEventsInOrder) {
  const auto id = bought();
  ASSERT_TRUE(reconcile());
  // The order row raises the filled quantity from nothing to 50 before the positions are in, so
  // the status goes to "Waiting" between the order event and the snapshot. Only the commit at the
  // end turns synced on.
  const std::vector<std::string> expected = {
      std::string("sync_status ") + kStart,
      "order",
      R"(sync_status {"error":"Waiting for Fyers positions to reflect executed fills","synced":false,"synchronizing":true})",
      "orders_snapshot",
      "position",
      std::string("sync_status ") + kSynced};
  EXPECT_EQ(shape(), expected);
  const auto rows = positions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["net_qty"], 50);
  EXPECT_EQ(rows[0]["exchange_instrument_id"], 101);
  // The gate opens with the generation stored by the fixture, which the commit also wrote to
  // reconciled_generation.
  EXPECT_EQ(gate().value(), generation_);
  {
    std::lock_guard lock(state().trading_mu);
    EXPECT_EQ((*state().trading.orders.at(id))["filled_quantity"], 50);
    EXPECT_EQ(state().trading.reconciled_generation, generation_);
  }
  // The same reports again: nothing new, still in order.
  ASSERT_TRUE(reconcile());
  // The cache already holds 50 filled, so there is no "Waiting" status this time. The order,
  // snapshot and position events are still published although nothing changed.
  const std::vector<std::string> again = {std::string("sync_status ") + kStart, "order",
                                          "orders_snapshot", "position",
                                          std::string("sync_status ") + kSynced};
  EXPECT_EQ(shape(), again);
}

// Each run's "orders_snapshot" is the whole cache of that moment, also when the event's record
// is reused, and a snapshot a receiver still holds never changes under it.
TEST_F(FyersReconcile, EachOrdersSnapshotIsTheCacheOfItsRun) {
  // Empties the receiver, keeps the last snapshot and builds the same array from the cache under
  // the lock. Both are dumped in the cache's order, so equal contents give equal texts.
  auto snapshot_and_cache = [&] {
    std::string snapshot;
    while (auto e = trading_.try_recv()) {
      if ((*e)->event == "orders_snapshot") snapshot = (*e)->data.dump();
    }
    json cache = json::array();
    std::lock_guard lock(state().trading_mu);
    for (const auto& [id, order] : state().trading.orders) cache.push_back(*order);
    return std::pair{snapshot, cache.dump()};
  };
  (void)bought();
  ASSERT_TRUE(reconcile());
  auto [snapshot, cache] = snapshot_and_cache();
  EXPECT_EQ(snapshot, cache);
  // Left unfilled, so it shows up in the snapshot without touching trades or positions.
  const auto open = book_.place(FakeFyersOrder{kCall, 25, 1, 1, "INTRADAY", 99.0, "u"});
  ASSERT_TRUE(reconcile());
  std::tie(snapshot, cache) = snapshot_and_cache();
  EXPECT_EQ(snapshot, cache);
  EXPECT_NE(snapshot.find(open), std::string::npos);

  // Held by a receiver while the next run writes its own.
  auto holder = state().trading_events.subscribe();
  // The holder subscribed after the first two runs, so the only snapshot it can receive is the one
  // with this cancelled order.
  ASSERT_TRUE(book_.cancel(open));
  ASSERT_TRUE(reconcile());
  std::tie(snapshot, cache) = snapshot_and_cache();
  EXPECT_EQ(snapshot, cache);
  EXPECT_NE(snapshot.find("CANCELLED"), std::string::npos);
  // Holding the event pointer keeps its record in use, so the next run has to write its snapshot
  // into another one.
  broker_core::events::EventPtr held;
  while (auto e = holder.try_recv()) {
    if ((*e)->event == "orders_snapshot") held = *e;
  }
  ASSERT_NE(held, nullptr);
  // The text is taken before the next run. Afterwards the held event must still give it, while the
  // new snapshot must differ, which proves that the run had something to write.
  const std::string held_text = held->data.dump();
  const auto later = book_.place(FakeFyersOrder{kCall, 10, 1, 1, "INTRADAY", 98.0, "v"});
  ASSERT_TRUE(reconcile());
  std::tie(snapshot, cache) = snapshot_and_cache();
  EXPECT_EQ(snapshot, cache);
  EXPECT_NE(snapshot.find(later), std::string::npos);
  EXPECT_EQ(held->data.dump(), held_text);
  EXPECT_NE(snapshot, held_text);
}

// A reply with an empty list is a valid report, not a failure, and it does not remove an order
// that is already cached.
TEST_F(FyersReconcile, AnEmptyOrderBookKeepsTheDaysCachedOrders) {
  const auto id = bought();
  ASSERT_TRUE(reconcile());
  book_.answer_next(std::string(fake::kFakeOrderBookPath),
                    fake::fyers_ok({{"orderBook", json::array()}}));
  (void)events();
  ASSERT_TRUE(reconcile());
  const auto seen = events();
  // The four events are the start, the snapshot, the position and the synced status. No order
  // event comes, since the report has no rows, yet the snapshot in second place still carries the
  // cached order.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[1].starts_with("orders_snapshot [")) << seen[1];
  EXPECT_NE(seen[1].find(id), std::string::npos);
}

// Spoils one reply at a time while the other two come from the book. Whichever report is bad, the
// run must close its status with the error and leave the committed positions alone.
TEST_F(FyersReconcile, ReportsOfTheWrongShapeFailAndPublishTheFailure) {
  struct Case {
    const char* name;
    std::string_view path;
    json members;
    const char* text;
  };
  // An absent member, a null and an object are all refused as lists. Reading them as empty would
  // let a broken reply pass for a day without orders or positions.
  const std::vector<Case> cases = {
      {"no orderBook", fake::kFakeOrderBookPath, json::object(),
       "Fyers order snapshot was not an array"},
      {"orderBook null",
       fake::kFakeOrderBookPath,
       {{"orderBook", nullptr}},
       "Fyers order snapshot was not an array"},
      {"netPositions an object",
       fake::kFakePositionsPath,
       {{"netPositions", json::object()}},
       "Fyers position snapshot was not an array"},
      {"no tradeBook", fake::kFakeTradeBookPath, json::object(), "Invalid Fyers trade book"},
  };
  bought();
  ASSERT_TRUE(reconcile());
  // Taken after a good run with one position, so a commit of wrong or empty rows in any case would
  // show as a difference.
  const auto before = positions();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)events();
    book_.answer_next(std::string(c.path), fake::fyers_ok(c.members));
    const auto result = reconcile();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    const auto seen = events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), std::string("sync_status ") + kStart);
    // The run opened with synchronizing true, so the last event has to turn it off again, or a
    // listener would wait for a run that has ended.
    EXPECT_EQ(seen.back(), "sync_status " + failed(c.text));
    EXPECT_EQ(positions(), before);
    // The good run before the cases had opened the gate, so this shows that a failed run closes it
    // again.
    EXPECT_EQ(gate().error(), kNotReady);
  }
}

// Here each report is well formed on its own, and the run fails only when the three are checked
// against each other.
TEST_F(FyersReconcile, ReportsThatDisagreeFailWithTheCheckText) {
  struct Case {
    const char* name;
    std::function<void(FakeFyersBook&)> edit;
    const char* text;
  };
  // Each edit takes away one side of a 50 lot fill: the trade behind the order, half of the day
  // quantity (25 against 50), or the whole position row.
  const std::vector<Case> cases = {
      {"a trade missing",
       [](FakeFyersBook& b) { b.edit_trades([](json& t) { t.erase(t.begin()); }); },
       "Fyers order fills and trade book differ; reconcile again"},
      {"day quantity behind",
       [](FakeFyersBook& b) { b.edit_positions([](json& p) { p[0]["dayBuyQty"] = 25; }); },
       "Fyers positions do not yet reflect trades"},
      {"position missing",
       [](FakeFyersBook& b) { b.edit_positions([](json& p) { p = json::array(); }); },
       "Fyers trade book contains fills missing from position report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new book for each case, so the edit of one case does not reach the next.
    FakeFyersBook book(fake_.account().client_id);
    book.serve(fake_);
    const auto id = book.place(FakeFyersOrder{kCall, 50, 1, 1, "INTRADAY", 100.0, ""});
    ASSERT_TRUE(book.fill(id, 50, 100.0));
    c.edit(book);
    {
      // The order cache belongs to the state, not to the book, so the order of the previous case
      // has to be taken out by hand before this case is compared.
      std::lock_guard lock(state().trading_mu);
      state().trading.orders.clear();
    }
    const auto result = reconcile();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
  }
}

// The trading day turns at midnight in India, which is 18:30 UTC, not at midnight UTC. The two
// cases lie one second apart on either side of it.
TEST_F(FyersReconcile, ANewIndianDayEmptiesTheOrderCache) {
  struct Case {
    const char* name;
    const char* now;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"23:59:59 IST of the same date", "2026-03-05T18:29:59+00:00", true},
      {"00:00:00 IST of the next date", "2026-03-05T18:30:00+00:00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(state().trading_mu);
      state().trading.trading_day = "2026-03-05";
      // The book of this test has no orders, so whether "old" survives depends on the date alone.
      // Both the day and the cache are set again for each case, because the run may change them.
      state().trading.orders = cache_of({{"old", json{{"order_id", "old"}, {"status", "OPEN"}}}});
    }
    wall_->set(at(c.now));
    (void)store_session();  // valid at the new time
    ASSERT_TRUE(reconcile());
    std::lock_guard lock(state().trading_mu);
    EXPECT_EQ(state().trading.orders.contains("old"), c.kept);
    EXPECT_EQ(state().trading.trading_day, c.kept ? "2026-03-05" : "2026-03-06");
  }
}

// The reports agree and the position is committed, but without the order socket later fills would
// go unseen. The status therefore stays at synchronizing without an error, and the gate stays
// shut.
TEST_F(FyersReconcile, WithoutTheOrderSocketItCommitsButStaysUnsynced) {
  state().order_feed_live.store(false);
  bought();
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(events().back(), std::string("sync_status ") + kStart);
  EXPECT_EQ(positions().size(), 1u);
  EXPECT_EQ(gate().error(), kNotReady);
}

TEST_F(FyersReconcile, ASignInDuringTheRequestsFailsAndKeepsThePositions) {
  // This run commits an empty position list before the call is bought. If the failed run below
  // committed anything, the list would no longer be empty.
  ASSERT_TRUE(reconcile());
  bought();
  // The sign-in waits for the positions request to let go of the session, and lands before the
  // trade-book request.
  std::optional<rt::JoinHandle<void>> signing_in;
  book_.before_next(std::string(fake::kFakePositionsPath), [&](FakeFyersBook&) {
    // The fake must accept the new token, so that a request sent after the sign-in is answered and
    // the run fails on the changed session instead of on a refused token.
    fake_.accept_access_token("second-token");
    // The next generation after the fixture's sign-in, which is why the gate answers generation_ +
    // 1 at the end.
    const auto generation = fyers_backend::state::fyers_next_session_generation();
    // Started as a task of its own and not awaited in the hook: the store waits for the request
    // that is running this hook, so waiting for it here would never end.
    signing_in = rt::spawn(
        rt_.executor(),
        fyers_backend::state::fyers_store_session(
            state_->client, FyersSession("second-token", "test-hsm-key", json{{"fy_id", "XY01234"}},
                                         generation, wall_->now() + 8h)));
  });
  const auto result = reconcile();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Fyers session changed during reconciliation");
  EXPECT_EQ(events().back(), "sync_status " + failed(result.error()));
  EXPECT_TRUE(positions().empty());
  // The gate asks for a reconciliation under the new sign-in.
  EXPECT_EQ(gate().error(), kNotReady);
  ASSERT_TRUE(reconcile());
  // A run under the new sign-in is enough to open the gate again, and the answer names the new
  // generation.
  EXPECT_EQ(gate().value(), generation_ + 1);
}

TEST_F(FyersReconcile, AFillWhileThePositionsAreFetchedFailsAndTheNextRunSucceeds) {
  // Placed but not filled, so the order book the run reads first still shows nothing executed.
  const auto id = book_.place(FakeFyersOrder{kCall, 50, 1, 1, "INTRADAY", 100.0, ""});
  // The order socket reports a fill while the positions are requested; the reports catch up
  // only after this run.
  book_.before_next(std::string(fake::kFakePositionsPath), [this, id](FakeFyersBook&) {
    // Goes to the state only, not to the book. The cache then says 50 filled while the positions
    // being fetched know nothing of it, and committing them would hide a fill.
    fyers_backend::state::fyers_apply_order_update(
        state(), json{{"order_id", id}, {"status", "COMPLETE"}, {"filled_quantity", 50}});
  });
  const auto result = reconcile();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Fyers fills changed while positions were being reconciled; refresh reports again");
  EXPECT_EQ(events().back(), "sync_status " + failed(result.error()));
  // Now the book has the same 50 as the cache, so the three reports and the cached order agree and
  // the next run commits.
  ASSERT_TRUE(book_.fill(id, 50, 100.0));
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(positions().at(0)["net_qty"], 50);
  EXPECT_EQ(gate().value(), generation_);
}

// The session is checked before the start status and before the first request. With no start
// published, there is no status left to close.
TEST_F(FyersReconcile, WithoutASessionNothingIsPublished) {
  rt_.block_on(fyers_backend::state::fyers_clear_session(state_->client));
  const auto result = reconcile();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Fyers session expired or unavailable. Sign in through Fyers again.");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(book_.served(fake::kFakeOrderBookPath), 0u);
}

// Two runs that overlapped could commit each other's half-read reports, so the second caller must
// wait until the first has finished.
TEST_F(FyersReconcile, CallersOnDifferentTasksRunOneAfterAnother) {
  bought();
  auto gate_open = std::make_shared<FakeGate>();
  // The trade book is the last of the three requests, so holding its reply stops the first caller
  // inside its run, with the order book already served once.
  book_.answer_next(std::string(fake::kFakeTradeBookPath),
                    fake::fyers_held(fake::fyers_ok(), gate_open), true);
  steady_->advance(1s);
  auto first = rt::spawn(rt_.executor(), fyers_reconcile_snapshot(state_));
  // Waits until the request has really arrived at the fake, so the second caller is sure to start
  // while the first is in its run.
  ASSERT_TRUE(gate_open->wait_for_held(1, 10s));
  auto second = rt::spawn(rt_.executor(), fyers_reconcile_snapshot(state_));
  // Gives the second caller time to go wrong. On a slow machine the check may prove less, but the
  // wait cannot make a correct run fail.
  std::this_thread::sleep_for(100ms);
  // The second waits for the lock: it has not even asked for the order book.
  EXPECT_EQ(book_.served(fake::kFakeOrderBookPath), 1u);
  gate_open->open();
  EXPECT_TRUE(rt_.block_on(first.join()).value());
  EXPECT_TRUE(rt_.block_on(second.join()).value());
  EXPECT_EQ(book_.served(fake::kFakeOrderBookPath), 2u);
  // Two whole runs, one after the other.
  std::vector<std::string> names;
  for (const auto& e : shape()) {
    // Leaves out the order events and the "Waiting" status, which only the run that first sees the
    // fill publishes. What remains is the same for both runs, and an overlap would show as two
    // starts in a row.
    if (e != "order" && !e.starts_with(R"(sync_status {"error":"Waiting)")) names.push_back(e);
  }
  const std::vector<std::string> expected = {std::string("sync_status ") + kStart,
                                             "orders_snapshot",
                                             "position",
                                             std::string("sync_status ") + kSynced,
                                             std::string("sync_status ") + kStart,
                                             "orders_snapshot",
                                             "position",
                                             std::string("sync_status ") + kSynced};
  EXPECT_EQ(names, expected);
}

// The work must not end with the task that asked for it: a start status without a closing one
// would leave listeners at synchronizing.
TEST_F(FyersReconcile, ACallerDroppedMidwayStillClosesTheStatus) {
  bought();
  auto held = std::make_shared<FakeGate>();
  book_.answer_next(std::string(fake::kFakeTradeBookPath), fake::fyers_held(fake::fyers_ok(), held),
                    true);
  steady_->advance(1s);
  auto caller = rt::spawn(rt_.executor(), fyers_reconcile_snapshot(state_));
  ASSERT_TRUE(held->wait_for_held(1, 10s));
  caller.abort();
  // The caller has to end while the reply is still held. Whatever is published after the gate
  // opens then comes from the run going on without it.
  ASSERT_TRUE(eventually([&] { return caller.is_finished(); }, 5s));
  held->open();
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually(
      [&] {
        // Each shape() call empties the receiver and the condition is tried many times, so the
        // events are collected outside the lambda to keep what earlier tries took.
        for (auto& e : shape()) seen.push_back(e);
        return !seen.empty() && seen.back() == std::string("sync_status ") + kSynced;
      },
      5s));
  EXPECT_EQ(gate().value(), generation_);
}

// Breaks one condition at a time from a fully open gate, so no refusal can be owed to another
// condition.
TEST_F(FyersReconcile, TheGateRefusesUntilEveryConditionHolds) {
  ASSERT_TRUE(reconcile());
  ASSERT_EQ(gate().value(), generation_);
  struct Case {
    const char* name;
    std::function<void(FyersState&)> spoil;
  };
  const std::vector<Case> cases = {
      {"catalog loading", [](FyersState& s) { s.catalog_ready.store(false); }},
      {"order socket down", [](FyersState& s) { s.order_feed_live.store(false); }},
      {"not synced",
       [](FyersState& s) {
         std::lock_guard lock(s.trading_mu);
         s.trading.synced = false;
       }},
      {"reconciled under an earlier sign-in",
       [](FyersState& s) {
         std::lock_guard lock(s.trading_mu);
         // Stands for a commit under the sign-in before this one: every flag is good, but the
         // generation no longer equals that of the session.
         --s.trading.reconciled_generation;
       }},
      {"market socket down", [](FyersState& s) { s.market_feed_live.store(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs while the previous case is still spoiled, so it also shows that a reconciliation
    // succeeds with the order socket down or the catalog flag off. Only the gate refuses on those.
    ASSERT_TRUE(reconcile());
    state().market_feed_live.store(true);
    state().order_feed_live.store(true);
    state().catalog_ready.store(true);
    // Setting the flags back is not enough after the cases that changed synced or the generation.
    // Those two are written by a commit.
    ASSERT_TRUE(reconcile());
    c.spoil(state());
    EXPECT_EQ(gate().error(), kNotReady);
  }
  state().market_feed_live.store(true);
  state().order_feed_live.store(true);
  state().catalog_ready.store(true);
  ASSERT_TRUE(reconcile());
  // With everything else in order, one pending intent is enough to refuse, and it does so with a
  // text of its own because waiting would not clear it.
  add_intent("zq0123456789abcdef01");
  EXPECT_EQ(gate().error(), kUnknown);
  rt_.block_on(fyers_backend::state::fyers_clear_session(state_->client));
  // The intent is still pending here, so this also fixes the order of the checks: the missing
  // session is reported before the unknown outcome.
  EXPECT_EQ(gate().error(), "Fyers session expired or unavailable. Sign in through Fyers again.");
}

// The hold seen from the fake: a slice Fyers took without answering holds every later order
// until the reviewed refresh.
TEST_F(FyersReconcile, AnUnknownOutcomeHoldsOrdersUntilTheReviewedRefresh) {
  rt_.block_on(fyers_backend::state::fyers_install_positions_probe(state_));
  ASSERT_TRUE(reconcile());
  const json slice = {{"symbol", kCall},
                      {"qty", 75},
                      {"side", 1},
                      {"type", 1},
                      {"limitPrice", 100.0},
                      {"productType", "INTRADAY"},
                      {"orderTag", "zq0123456789abcdef01"},
                      {"validity", "DAY"}};
  // What the order path does: gate, journal, send.
  auto send_order = [&]() -> std::expected<json, std::string> {
    auto ready = gate();
    if (!ready) return std::unexpected(ready.error());
    // The number of orders posted so far goes into the id, so each order that is sent gets its
    // own: zq0... for the first and zq1... for the second. A refused order never gets this far.
    const std::string correlation =
        "zq" + std::to_string(fake_.rest_calls("/api/v3/orders/sync").size()) + "123456789abcdef01";
    // Written to memory and to the file before the request leaves, so an order whose answer is
    // lost has already left its trace.
    add_intent(correlation);
    save_journal();
    steady_->advance(1s);
    auto sent = rt_.block_on(fyers_backend::client::fyers_send_request(
        std::nullopt, "POST", state_, "/orders/sync", slice, true));
    // Only an answer settles the intent. After an error it stays, since the order may have been
    // taken all the same.
    if (sent) {
      std::lock_guard lock(state().trading_mu);
      state().trading.pending_intents.erase(correlation);
    }
    return sent;
  };
  // The fake takes the order and then drops the connection, so the sender sees an error although
  // the order exists.
  book_.answer_next(std::string(fake::kFakeOrderSyncPath), fake::fyers_dropped(), true);
  const auto lost = send_order();
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().find("unknown"), std::string::npos) << lost.error();
  const auto held_ids = journal_ids();
  ASSERT_EQ(held_ids.size(), 1u);
  // Fyers has the order although it never answered.
  EXPECT_EQ(book_.order_book()["orderBook"].size(), 1u);

  // Counted after the lost order, so an equal count later proves that the refusal came from the
  // gate and no second order was sent.
  const auto posted = fake_.rest_calls("/api/v3/orders/sync").size();
  const auto refused = send_order();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUnknown);
  EXPECT_EQ(fake_.rest_calls("/api/v3/orders/sync").size(), posted);

  // The reviewed list is exactly what the journal held, so after a good run the refresh empties
  // both the memory and the file.
  const auto cleared = refresh(json{{"reviewed_correlations", held_ids}});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(journal_file(), "{}");
  EXPECT_TRUE(journal_ids().empty());

  const auto placed = send_order();
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(fake_.rest_calls("/api/v3/orders/sync").size(), posted + 1);
  // The order that was never answered and the one placed after the refresh. The refused attempt in
  // between added none.
  EXPECT_EQ(book_.order_book()["orderBook"].size(), 2u);
}

// With nothing on hold there is nothing to review, so a null body is accepted. The journal file is
// written even so, and the positions appear in the reply under two names.
TEST_F(FyersReconcile, RefreshWithAnEmptyJournalRewritesItAndAnswersThePositions) {
  bought();
  const auto reply = refresh(nullptr);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(journal_file(), "{}");
  EXPECT_EQ((*reply)["success"], true);
  EXPECT_EQ((*reply)["synced"], true);
  EXPECT_EQ((*reply)["synchronizing"], false);
  EXPECT_EQ((*reply)["positions"].size(), 1u);
  EXPECT_EQ((*reply)["data"], (*reply)["positions"]);
  EXPECT_TRUE((*reply)["positions_revision"].is_number_unsigned());
}

// The hold consists of a and b. It is cleared when both are in the list, in any order and with
// other ids or members beside them. Otherwise nothing is cleared, not even the ids that were
// reviewed.
TEST_F(FyersReconcile, RefreshClearsOnlyAHoldWhoseEveryIdWasReviewed) {
  struct Case {
    const char* name;
    json body;
    std::string error;  // empty: cleared
  };
  // A missing list, an array as the body and an empty list all count as nothing reviewed, even
  // though the array names both ids. A list of the wrong type gets an error of its own.
  const std::vector<Case> cases = {
      {"no body", nullptr, kHoldChanged},
      {"not an object", json::array({"a", "b"}), kHoldChanged},
      {"an empty list", {{"reviewed_correlations", json::array()}}, kHoldChanged},
      {"only a", {{"reviewed_correlations", {"a"}}}, kHoldChanged},
      {"a text", {{"reviewed_correlations", "a"}}, "Invalid reviewed Fyers correlation IDs"},
      {"a number", {{"reviewed_correlations", {"a", 7}}}, "Invalid reviewed Fyers correlation ID"},
      {"a, b and c", {{"reviewed_correlations", {"c", "b", "a"}}, {"other", 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the hold up again for each case. After a refusal the same two ids are still there, so
    // this changes nothing then.
    add_intent("a");
    add_intent("b");
    save_journal();
    const auto file = journal_file();
    const auto served = book_.served(fake::kFakeOrderBookPath);
    const auto reply = refresh(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_TRUE(journal_ids().empty());
      EXPECT_EQ(journal_file(), "{}");
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(journal_ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(journal_file(), file);
    // Bad input is refused before Fyers is asked.
    EXPECT_EQ(book_.served(fake::kFakeOrderBookPath) == served, c.error != kHoldChanged);
  }
}

// The id was reviewed, but a review counts only together with a good run. An order book without
// its list tells nothing about the unknown order, so the hold stays in memory and in the file.
TEST_F(FyersReconcile, AFailedReconciliationLeavesTheJournalAndItsFile) {
  add_intent("a");
  save_journal();
  const auto file = journal_file();
  book_.answer_next(std::string(fake::kFakeOrderBookPath), fake::fyers_ok());
  const auto reply = refresh(json{{"reviewed_correlations", {"a"}}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Fyers order snapshot was not an array");
  EXPECT_EQ(journal_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(journal_file(), file);
}

// The route through the local API: its texts as error replies, its reply as the positions reply.
TEST_F(FyersReconcile, TheRefreshRouteAnswersThroughTheDispatcher) {
  add_intent("a");
  save_journal();
  struct Case {
    const char* name;
    std::string body;
    int status;
    json reply;  // null: the positions reply
  };
  // The order matters: the two refusals must leave the hold in place for the last case to clear.
  // An empty body is treated like a body without a review.
  const std::vector<Case> cases = {
      {"a text", R"({"reviewed_correlations":"a"})", 400,
       error_body("Invalid reviewed Fyers correlation IDs")},
      {"nothing reviewed", "", 400, error_body(kHoldChanged)},
      {"a reviewed", R"({"reviewed_correlations":["a"]})", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steady_->advance(1s);
    const auto reply = call("POST", "/api/trading/positions/refresh", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.text;
    if (c.reply.is_null()) {
      // Compared with the reply built from the state after the call, so the route must answer with
      // the positions as they are after the refresh, not before.
      EXPECT_EQ(reply.body, fyers_backend::state::fyers_positions_reply(state()));
      EXPECT_EQ(reply.body["synced"], true);
    } else {
      EXPECT_EQ(reply.body, c.reply);
    }
  }
  EXPECT_EQ(journal_file(), "{}");
}

// The order-book step of a reconciliation against the same step with nothing kept from earlier
// runs (every element converted and merged whole): over a run of reports that repeat, change
// value and kind, go stale, fail, repeat within one report and meet order-socket updates, a new
// catalog and a new Indian day, both give the same result, the same events byte for byte and
// the same cache.
class FyersOrderBookStep : public FyersRig {
 protected:
  // Builds a second state beside the rig's own, with the same client, clock and catalog but its
  // own store and event channels, so neither sees the events of the other.
  FyersOrderBookStep() {
    install_catalog({option_record(101, "NIFTY", "2026-03-26", 22000)});
    auto store = broker_core::charts::open_chart_store(dir_.path() / "whole.sqlite", wall_);
    if (!store) {
      // Reported without a fatal assertion, since those cannot be used in a constructor.
      ADD_FAILURE() << store.error().text();
      return;
    }
    whole_ = fyers_backend::state::new_fyers_state(fyers_backend::state::FyersStateParts(
        state_->client, std::move(*store), broker_core::events::new_module_channel(),
        broker_core::events::new_module_channel(),
        broker_core::orders::MutationTasks(tasks_, stop_, 1s), wall_));
    fyers_backend::state::fyers_install_catalog(
        *whole_, fyers_backend::state::fyers_catalog_snapshot(*state_));
    kept_events_ = state_->trading_events.subscribe();
    whole_events_ = whole_->trading_events.subscribe();
  }

  // What one state shows after a step: its result, its events and its cache, as texts.
  static std::vector<std::string> seen(FyersState& state, broker_core::events::EventReceiver& rx,
                                       const std::expected<void, std::string>& result) {
    // The result comes first, so front() gives the error text or "ok". Reading the events drains
    // the receiver, so this may be called once per step for each state.
    std::vector<std::string> out = {result ? "ok" : result.error()};
    while (auto e = rx.try_recv()) {
      json data = (*e)->data;
      if ((*e)->event == "position") data.erase("revision");  // process-wide, so apart
      out.push_back((*e)->event + " " + foundation::json::write(data));
    }
    std::lock_guard lock(state.trading_mu);
    for (const auto& [id, order] : state.trading.orders) {
      out.push_back("cached " + id + " " + foundation::json::write(*order));
    }
    // The fill count and the synced flag are not part of the order rows, so they are added here to
    // make a difference in them fail the comparison as well.
    out.push_back("fills " + std::to_string(state.trading.fill_generation) + " synced " +
                  std::to_string(state.trading.synced));
    return out;
  }

  // One report merged by both, which must succeed or fail as `succeeds` says.
  void step(const json& orders, bool succeeds = true) {
    auto merge = [&](FyersState& state) -> std::expected<void, std::string> {
      // Only success or the error text is kept from the merge. What it changed is read from the
      // events and the cache instead.
      auto merged = fyers_backend::state::fyers_merge_order_book(state, {{"orderBook", orders}});
      if (!merged) return std::unexpected(merged.error());
      return {};
    };
    auto kept = merge(*state_);
    {
      // Forgets the kept rows before each merge, so this state converts every element again. Its
      // order cache stays, since both states must merge into the same earlier orders.
      std::lock_guard lock(whole_->order_book_memo.mu);
      whole_->order_book_memo.rows.clear();
    }
    auto whole = merge(*whole_);
    // Stored because the second check needs the result text again, and a second call would find
    // the events already taken.
    const auto kept_seen = seen(*state_, kept_events_, kept);
    EXPECT_EQ(kept_seen, seen(*whole_, whole_events_, whole));
    EXPECT_EQ(kept.has_value(), succeeds) << kept_seen.front();
  }

  // Both states take the same order-socket update.
  void socket_update(const json& report) {
    for (FyersState* s : {state_.get(), whole_.get()}) {
      // Normalized with the state's own catalog, and separately for each state because the update
      // is moved into it.
      auto order = fyers_backend::normalize::fyers_normalize_order(
          report, fake_.account().client_id,
          fyers_backend::state::fyers_catalog_snapshot(*s)->symbols);
      ASSERT_TRUE(order) << order.error();
      fyers_backend::state::fyers_apply_order_update(*s, std::move(*order));
    }
  }

  // An open order for 50 with nothing filled, dated on the rig's trading day. Tests change single
  // members of it to make the next report.
  json order(const char* id, const char* symbol = "NSE:NIFTY101CE") const {
    return {{"clientId", fake_.account().client_id},
            {"id", id},
            {"symbol", symbol},
            {"qty", 50},
            {"filledQty", 0},
            {"remainingQuantity", 50},
            {"limitPrice", 100.5},
            {"stopPrice", 0},
            {"tradedPrice", 0},
            {"type", 1},
            {"side", 1},
            {"productType", "INTRADAY"},
            {"status", 6},
            {"message", ""},
            {"orderDateTime", "05-Mar-2026 09:15:00"},
            {"orderValidity", "DAY"},
            {"orderTag", "t"}};
  }

  // A whole reconciliation's local steps over the three replies.
  static std::expected<void, std::string> reconcile_local(FyersState& state, const json& orders,
                                                          const json& positions,
                                                          const json& trades) {
    namespace st = fyers_backend::state;
    // The steps stop at the first error, so a bad order row is reported before a bad position row,
    // and both before anything found by the commit.
    auto snapshot = st::fyers_merge_order_book(state, orders);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto rows = st::fyers_normalize_position_report(state, positions);
    if (!rows) return std::unexpected(rows.error());
    return st::fyers_commit_reconciliation(state, std::move(*rows), positions, trades, *snapshot,
                                           1);
  }

  std::shared_ptr<FyersState> whole_;
  broker_core::events::EventReceiver kept_events_;
  broker_core::events::EventReceiver whole_events_;
};

// A changed report is usually followed by the same report again: the first has to notice the
// change, the second has to reuse what was kept from it. Each step starts from what the earlier
// ones left in both states, so their order matters.
TEST_F(FyersOrderBookStep, GivesWhatTheWholeStepGives) {
  json a = order("1");
  json b = order("2", "NSE:NIFTY102CE");  // not in the catalog yet
  // Takes the order by value, so a change made for one step does not reach the original or the
  // later steps.
  auto with = [](json o, const char* key, json value) {
    o[key] = std::move(value);
    return o;
  };
  step(json{a, b});  // both new
  step(json{a, b});  // both repeat
  // Half of the order is filled: 25 done, 25 left, at 100.5.
  const json filled =
      with(with(with(a, "filledQty", 25), "remainingQuantity", 25), "tradedPrice", 100.5);
  step(json{filled, b});
  step(json{filled, b});
  // Reads apart, the same record: a price as text.
  step(json{with(filled, "limitPrice", "100.5"), b});
  // The same values of other kinds and signs: the report's kinds are published.
  step(json{with(filled, "stopPrice", -0.0), with(b, "orderTag", std::int64_t{5})});
  step(json{with(filled, "stopPrice", -0.0), with(b, "orderTag", std::int64_t{5})});
  // As json values, -0.0 equals 0.0 and a signed 5 equals an unsigned 5. A repeat found by plain
  // equality would therefore miss the change of sign, and the old -0.0 would be published again.
  step(json{with(filled, "stopPrice", 0.0), with(b, "orderTag", std::uint64_t{5})});
  step(json{with(filled, "stopPrice", 0.0), with(b, "orderTag", std::uint64_t{5})});
  // A member gone, then back; an unread member changes nothing.
  step(json{filled, with(b, "orderTag", nullptr)});
  // The added member is not read by the conversion, so the row counts as the one before and must
  // give the same output.
  step(json{with(filled, "exchange", "NFO"), b});
  // Fewer fills than cached: dropped, twice.
  step(json{a, b});
  // The report says 0 filled where 25 are cached. Sent again, the row is a repeat of one that was
  // dropped, and it must not slip into the cache this time.
  step(json{a, b});
  // An order-socket update between runs, with a member the order book lacks.
  socket_update({{"id", "1"}, {"org_ord_status", 6}, {"qty_filled", 30}, {"oms_msg", "socket"}});
  // The rows repeat the book's last good values, but the socket has since reported 30 filled
  // against the 25 here. A row that has not changed must still be checked against the cached order
  // it meets.
  step(json{filled, b});
  step(json{filled, b});
  // One order twice in one report, apart and alike.
  step(json{filled, with(filled, "message", "again"), filled, b});
  // Within one report the same id changes and changes back, so what is kept for an order must not
  // be taken from the wrong one of its rows.
  step(json{filled, with(filled, "message", "again"), filled, b});
  step(json{b, b});
  // A failing element: nothing changes, and the next run goes on from the last good one.
  step(json{filled, with(b, "qty", 1.5)}, false);
  step(json{filled, b});
  // A catalog that knows the second symbol.
  for (FyersState* s : {state_.get(), whole_.get()}) {
    // The report stays the same while the second symbol becomes known, so a conversion kept from
    // the old catalog would give the wrong order.
    fyers_backend::state::fyers_install_catalog(
        *s, fyers_backend::state::fyers_build_catalog(
                {option_record(101, "NIFTY", "2026-03-26", 22000),
                 option_record(102, "NIFTY", "2026-03-26", 22000)}));
  }
  step(json{filled, b});
  step(json{filled, b});
  // A new Indian day empties the cache; a report without one order lets it go.
  wall_->advance(24h);
  // Both states share the clock, so the day turns for both. The rows repeat, but the cache they
  // were merged into is gone and they must be put in again.
  step(json{filled, b});
  step(json{b});
  step(json{filled, b});
  step(json::array());
  step(json{filled, b});
}

// The reconciliation reads its three replies by rows that keep only what its readers read:
// over replies that differ in each way those readers look at, it gives what it gives over the
// whole replies (result, events, cache), and a row keeps nothing else.
TEST_F(FyersOrderBookStep, RepliesReadByRowsGiveWhatWholeRepliesGive) {
  // Used only as a source of consistent reports. It is not served, and the replies are handed
  // straight to the local steps.
  FakeFyersBook book(fake_.account().client_id);
  const auto filled =
      book.place(FakeFyersOrder{"NSE:NIFTY101CE", 50, 1, 1, "INTRADAY", 100.0, "t"});
  // Two fills of 25 give two trades for one order, so a case can spoil one trade and leave the
  // other good.
  ASSERT_TRUE(book.fill(filled, 25, 100.0));
  ASSERT_TRUE(book.fill(filled, 25, 100.5));
  (void)book.place(FakeFyersOrder{"NSE:NIFTY101CE", 75, -1, 1, "MARGIN", 90.0, "u"});
  const json base = {{"orders", book.order_book()["orderBook"]},
                     {"positions", book.net_positions()["netPositions"]},
                     {"trades", book.trade_book()["tradeBook"]}};
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    const char* text;  // the error, or "ok"
  };
  // Each edit touches a member that some reader looks at, or adds one that none reads. A name
  // missing from the members lists would make the cut reply give another result than the whole
  // one.
  const std::vector<Case> cases = {
      {"as the fake answers", [](json&) {}, "ok"},
      {"members no reader reads",
       [](json& r) {
         for (const char* list : {"orders", "positions", "trades"}) {
           for (auto& row : r[list]) {
             row["fyToken"] = "101120";
             row["nested"] = {{"a", json::array({1, 2})}};
           }
         }
       },
       "ok"},
      {"an order of another account", [](json& r) { r["orders"][1]["clientId"] = "ZZ0001"; },
       "Fyers order belongs to another account"},
      {"an order row of unread members only",
       [](json& r) {
         // Cutting leaves this row empty, but it must stay a row: dropping it would turn the
         // missing ID into a success.
         r["orders"].push_back({{"exchOrdId", "1"}});
       },
       "Fyers order ID missing"},
      {"an order row that is no object", [](json& r) { r["orders"].push_back(5); },
       "Fyers order ID missing"},
      {"an order's quantity a float", [](json& r) { r["orders"][0]["qty"] = 50.0; },
       "Invalid Fyers whole quantity"},
      {"an order's socket spelling",
       [](json& r) {
         // The order reader also takes the message under its socket name, so that name has to
         // survive the cut as well.
         r["orders"][1].erase("message");
         r["orders"][1]["oms_msg"] = "socket text";
       },
       "ok"},
      {"a position of another account", [](json& r) { r["positions"][0]["clientId"] = "ZZ0001"; },
       "Fyers position belongs to another account"},
      {"a position in another currency",
       [](json& r) {
         r["positions"][0]["crossCurrency"] = "Y";
         r["positions"][0]["rbiRefRate"] = 2.0;
         r["positions"][0]["qtyMulti_com"] = 1;
       },
       "ok"},
      {"a position's day quantity behind", [](json& r) { r["positions"][0]["dayBuyQty"] = 25; },
       "Fyers positions do not yet reflect trades"},
      {"a position without day quantities",
       [](json& r) {
         // Without day quantities the row cannot account for the 50 bought today, so it fails with
         // the same text as a position that is missing altogether.
         r["positions"][0].erase("dayBuyQty");
         r["positions"][0].erase("daySellQty");
       },
       "Fyers trade book contains fills missing from position report"},
      {"a trade of another account", [](json& r) { r["trades"][1]["client_id"] = ""; },
       "Fyers trade belongs to another account"},
      {"a trade repeated on another exchange",
       [](json& r) {
         // The exchange is part of what tells trades apart, so the copy counts as a third trade:
         // 25 + 25 + 25 = 75 against an order filled for 50.
         json again = r["trades"][0];
         again["exchange"] = "BSE";
         r["trades"].push_back(std::move(again));
       },
       "Fyers order fills and trade book differ; reconcile again"},
      {"a trade's quantity as text", [](json& r) { r["trades"][0]["tradedQty"] = "25"; }, "ok"},
      {"a trade without its number", [](json& r) { r["trades"][0].erase("tradeNumber"); },
       "Fyers trade identity missing"},
  };
  auto reply = [](const char* list, const json& rows) {
    json out = {{"code", 200}, {"s", "ok"}};
    out[list] = rows;
    return foundation::json::write(out);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Edits a copy, so the next case starts from agreeing reports. The two states are not reset,
    // but they have gone through the same cases and stay comparable.
    json r = base;
    c.edit(r);
    const std::string texts[] = {reply("orderBook", r["orders"]),
                                 reply("netPositions", r["positions"]),
                                 reply("tradeBook", r["trades"])};
    // In the order of the texts above, since the loop pairs them by index.
    const std::span<const std::string_view> members[] = {
        fyers_backend::normalize::fyers_order_members(),
        fyers_backend::state::fyers_position_report_members(),
        fyers_backend::state::fyers_trade_book_trade_members()};
    json whole[3];
    json rows[3];
    for (int i = 0; i < 3; ++i) {
      auto read = foundation::json::parse(texts[i]);
      // Both readings come from the same text, one with every member and one with only those its
      // reader names.
      auto cut = foundation::json::parse_rows(texts[i], members[i]);
      ASSERT_TRUE(read && cut);
      whole[i] = std::move(*read);
      rows[i] = std::move(*cut);
    }
    // Makes sure that the cut removed something from the order rows. If both were the same, the
    // comparison below would prove nothing.
    EXPECT_NE(foundation::json::write(whole[0]), foundation::json::write(rows[0]));
    // Here the kept rows are not cleared on either side: the two states take the same path and
    // differ only in the replies they are given.
    const auto by_rows = reconcile_local(*state_, rows[0], rows[1], rows[2]);
    const auto by_whole = reconcile_local(*whole_, whole[0], whole[1], whole[2]);
    const auto rows_seen = seen(*state_, kept_events_, by_rows);
    EXPECT_EQ(rows_seen, seen(*whole_, whole_events_, by_whole));
    EXPECT_EQ(rows_seen.front(), c.text);
  }
}

}  // namespace
}  // namespace fyers_test
