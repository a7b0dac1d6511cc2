// The order and position books: the newer-wins rule, the order and position JSON, the
// instrument cache, order updates with their events and the placement ledger.
#include "zerodha-backend/src/trading/state.h"

#include "foundation/src/time/time.h"
#include "zerodha-backend/src/module_events/hub.h"
#include "zerodha-backend/src/trading/fills.h"
#include "zerodha-backend/src/trading/ledger.h"
#include "zerodha-backend/tests/trading/trading_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>

namespace zerodha_backend::trading {
namespace {

using namespace trading_testing;
using ::testing::ElementsAre;

// Builds one side of an upsert comparison. The id stays "A" and the quantity 75, so cases differ
// just in fills, status and time. The average price follows the fills: 100 once something has
// filled, otherwise 0. Passing nullopt for ts gives a record without an exchange time.
KiteOrder record(std::int64_t filled, std::string status, std::optional<std::string> ts) {
  KiteOrder o = nfo_order("A", "BUY", 75, filled, filled > 0 ? 100.0 : 0.0, std::move(status));
  o.exchange_update_timestamp = std::move(ts);
  return o;
}

// The table fixes the order of precedence. Fill count decides first: 50 beats 25 even with the
// earlier time t1, and 25 loses to 50 even as COMPLETE. With equal fills, a finished status blocks
// a return to OPEN, and after that the exchange time decides, where a tie goes to the incoming
// record.
TEST(UpsertOrder, TheNewerRecordWins) {
  struct Case {
    std::string name;
    KiteOrder held;
    KiteOrder incoming;
    bool applied;
  };
  const std::string t1 = "2026-12-16 09:15:00";
  const std::string t2 = "2026-12-16 09:15:01";
  const std::vector<Case> cases = {
      {"more fills win whatever the time", record(25, "OPEN", t2), record(50, "OPEN", t1), true},
      {"fewer fills never win", record(50, "OPEN", t1), record(25, "COMPLETE", t2), false},
      {"a finished order is not reopened", record(75, "COMPLETE", t1), record(75, "OPEN", t2),
       false},
      {"a finished order takes a later record of the same status", record(75, "COMPLETE", t1),
       record(75, "COMPLETE", t2), true},
      {"a cancelled order stays cancelled", record(0, "CANCELLED", t1), record(0, "OPEN", t2),
       false},
      {"equal fills and equal times: the second replaces", record(25, "OPEN", t1),
       record(25, "OPEN", t1), true},
      {"equal fills, an earlier time loses", record(25, "OPEN", t2), record(25, "OPEN", t1), false},
      {"a held record without a time is replaced", record(25, "OPEN", std::nullopt),
       record(25, "OPEN", std::nullopt), true},
      {"an incoming record without a time loses", record(25, "OPEN", t1),
       record(25, "CANCELLED", std::nullopt), false},
      {"a status change without a fill", record(0, "OPEN", t1), record(0, "CANCELLED", t2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key must equal the order id that record() sets, so that the upsert meets the held record
    // instead of inserting beside it.
    OrderBook book{{"A", c.held}};
    EXPECT_EQ(upsert_order(book, c.incoming), c.applied);
    // Compares the whole record: the winner replaces the loser completely, and no field of the
    // loser is merged in.
    EXPECT_EQ(book.at("A"), c.applied ? c.incoming : c.held);
  }
  // With nothing held there is nothing to compare, so a first record is inserted and counts as
  // applied.
  OrderBook empty;
  EXPECT_TRUE(upsert_order(empty, record(0, "OPEN", t1)));
  EXPECT_EQ(empty.size(), 1u);
}

// The cached row behind the instrument JSON. Field names shift on the way out: name becomes
// "underlying", segment becomes "instrumentType", and instrument_type becomes "optionType".
app::MasterInstrument nifty_call() {
  app::MasterInstrument row;
  row.instrument_token = 9604354;
  row.tradingsymbol = "NIFTY25DEC26000CE";
  row.name = "NIFTY";
  row.expiry = "2025-12-30";
  row.strike = 26000.0;
  row.tick_size = 0.05;
  row.lot_size = 75;
  row.instrument_type = "CE";
  row.segment = "NFO-OPT";
  row.exchange = "NFO";
  return row;
}

TEST(BookJson, OrderAndInstrumentObjects) {
  TradingRig rig;
  const KiteOrder order = nfo_order("A", "BUY", 75, 0, 0.0);
  // Has to run before the cache is filled below. An instrument that is not cached leaves the key
  // in place with a null value, so clients see the same set of keys either way. The size check
  // pins that set, and adding or dropping a field of the order JSON must change the 22.
  auto unknown = order_json(rig.state, order);
  ASSERT_TRUE(unknown.contains("instrument"));
  EXPECT_TRUE(unknown["instrument"].is_null());
  EXPECT_EQ(unknown.size(), 22u);

  rig.state.instrument_cache->value.emplace(9604354, nifty_call());
  // Compares the written text and not the parsed object, so it also pins the key order and the
  // number format, such as 26000.0 keeping its decimal.
  EXPECT_EQ(foundation::json::write(instrument_json(rig.state, 9604354)),
            R"({"expiry":"2025-12-30","instrumentType":"NFO-OPT","lot_size":75,"optionType":"CE",)"
            R"("strike":26000.0,"tick_size":0.05,"underlying":"NIFTY"})");
  // An instrument with neither expiry nor strike. JSON has no NaN, so the NaN strike must come out
  // as null just as the unset expiry does.
  app::MasterInstrument spot = nifty_call();
  spot.instrument_token = 256265;
  spot.expiry.reset();
  spot.strike = std::numeric_limits<double>::quiet_NaN();
  rig.state.instrument_cache->value.emplace(256265, spot);
  const auto j = instrument_json(rig.state, 256265);
  EXPECT_TRUE(j["expiry"].is_null());
  EXPECT_TRUE(j["strike"].is_null());

  // The same order is passed twice on purpose: the list keeps one element per input and does not
  // merge equal ids.
  const auto list = orders_json_list(rig.state, {order, order});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["instrument"]["lot_size"], 75);
}

// Builds a day in which 75 were bought at 100 and all but the remaining quantity sold at 110, so
// quantity should lie between 0 and 75. For 25 left and multiplier 1 that gives 50 sold, a buy
// value of 7500 and a sell value of 5500. The three profit figures are fixed and do not follow
// from those trades, which lets a test see that they are passed through and not recalculated.
KitePosition position(std::string symbol, std::int64_t quantity, double multiplier) {
  KitePosition p;
  p.exchange = "NFO";
  p.tradingsymbol = std::move(symbol);
  p.product = "MIS";
  p.instrument_token = 9604354;
  p.quantity = quantity;
  p.multiplier = multiplier;
  p.average_price = 100.0;
  p.last_price = 104.0;
  p.buy_quantity = 75;
  p.sell_quantity = 75 - quantity;
  p.buy_value = 7500.0 * multiplier;
  p.sell_value = (75.0 - static_cast<double>(quantity)) * 110.0 * multiplier;
  p.realised = 10.0;
  p.unrealised = 20.0;
  p.pnl = 30.0;
  return p;
}

TEST(BookJson, PositionRows) {
  TradingRig rig;
  app::TradingState t;
  // Inserted out of order, B then A then C, so that the row indexes used below prove the sorting
  // by key.
  t.positions.emplace(PositionKey{"NFO", "B-FLAT", "MIS"}, position("B-FLAT", 0, 1.0));
  t.positions.emplace(PositionKey{"NFO", "A-LONG", "MIS"}, position("A-LONG", 25, 1.0));
  t.positions.emplace(PositionKey{"NFO", "C-ZERO", "MIS"}, position("C-ZERO", 25, 0.0));

  // Logged out: no account id, and the token is not in the instrument cache.
  auto rows = positions_snapshot_json(rig.state, t);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["trading_symbol"], "A-LONG");  // key order
  EXPECT_EQ(rows[0]["account_id"], "");
  EXPECT_TRUE(rows[0]["market_lot"].is_null());
  EXPECT_TRUE(rows[0]["instrument"].is_null());

  rig.log_in();
  rig.state.instrument_cache->value.emplace(9604354, nifty_call());
  // The positions in t are unchanged. The account id, lot size and instrument are looked up in the
  // state on each call, so the rows must be rebuilt after the login and the cache entry.
  // References into rows are taken only after this assignment, because it replaces the array they
  // would point into.
  rows = positions_snapshot_json(rig.state, t);
  const auto& longs = rows[0];
  EXPECT_EQ(longs["account_id"], "AB1234");
  EXPECT_EQ(longs["market_lot"], 75);
  EXPECT_EQ(longs["instrument"]["underlying"], "NIFTY");
  EXPECT_EQ(longs["exchange_segment"], "NFO");
  EXPECT_EQ(longs["exchange_instrument_id"], 9604354);
  EXPECT_EQ(longs["product_type"], "MIS");
  EXPECT_EQ(longs["net_qty"], 25);
  EXPECT_EQ(longs["buy_qty"], 75);
  EXPECT_EQ(longs["sell_qty"], 50);
  // Averages are value divided by quantity times multiplier: 7500 / (75 * 1) = 100 bought and 5500
  // / (50 * 1) = 110 sold.
  EXPECT_DOUBLE_EQ(longs["buy_avg"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(longs["sell_avg"].get<double>(), 110.0);
  EXPECT_DOUBLE_EQ(longs["buy_amount"].get<double>(), 7500.0);
  EXPECT_DOUBLE_EQ(longs["sell_amount"].get<double>(), 5500.0);
  // Net amount is bought minus sold, 7500 - 5500 = 2000. Spread over the 25 still held it gives
  // the break-even price below, 2000 / 25 = 80.
  EXPECT_DOUBLE_EQ(longs["net_amount"].get<double>(), 2000.0);
  EXPECT_DOUBLE_EQ(longs["bep"].get<double>(), 80.0);
  EXPECT_DOUBLE_EQ(longs["last_price"].get<double>(), 104.0);
  EXPECT_DOUBLE_EQ(longs["entry_price"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(longs["realized_mtm"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(longs["unrealized_mtm"].get<double>(), 20.0);
  EXPECT_DOUBLE_EQ(longs["mtm"].get<double>(), 30.0);
  EXPECT_DOUBLE_EQ(longs["multiplier"].get<double>(), 1.0);
  EXPECT_EQ(longs.size(), 23u);
  // The time is checked for form only: it must parse as RFC 3339 and carry the UTC offset written
  // as +00:00, not as Z.
  const auto updated = foundation::time::parse_rfc3339(longs["last_updated"].get<std::string>());
  EXPECT_TRUE(updated.has_value());
  EXPECT_TRUE(longs["last_updated"].get<std::string>().ends_with("+00:00"));

  const auto& flat = rows[1];
  EXPECT_EQ(flat["net_qty"], 0);
  // A flat position has no quantity to spread the net amount over, so the break-even is a plain 0
  // and not null. The averages still exist, since 75 were bought and sold.
  EXPECT_EQ(flat["bep"], 0.0);
  EXPECT_DOUBLE_EQ(flat["buy_avg"].get<double>(), 100.0);

  const auto& zero = rows[2];  // multiplier 0: averages are not numbers, written as null
  EXPECT_TRUE(zero["buy_avg"].is_null());
  EXPECT_TRUE(zero["sell_avg"].is_null());
  EXPECT_TRUE(zero["bep"].is_null());

  EXPECT_EQ(positions_list(t.positions)[0].tradingsymbol, "A-LONG");
}

TEST(InstrumentCache, LoadsOnlyWhatItLacks) {
  TradingRig rig;
  rig.state.instrument_cache->value.emplace(9604354, nifty_call());
  std::vector<std::vector<std::uint32_t>> asked;
  // Stands in for the instrument database and records the tokens of each call, which shows both
  // whether it was asked and for what.
  InstrumentLookup lookup = [&asked](const std::vector<std::uint32_t>& tokens) {
    asked.push_back(tokens);
    std::vector<app::MasterInstrument> rows;
    for (auto t : tokens) {
      if (t == 1) continue;  // not in the master
      auto row = nifty_call();
      row.instrument_token = t;
      rows.push_back(row);
    }
    return std::expected<std::vector<app::MasterInstrument>, ApiError>(rows);
  };
  // An empty request and one that is fully cached both succeed without a call to the lookup, so
  // asked stays empty.
  auto none = rig.kite.run(ensure_instruments_cached(rig.state, {}, lookup));
  EXPECT_TRUE(none.has_value());
  auto held = rig.kite.run(ensure_instruments_cached(rig.state, {9604354}, lookup));
  EXPECT_TRUE(held.has_value());
  EXPECT_TRUE(asked.empty());

  auto loaded = rig.kite.run(ensure_instruments_cached(rig.state, {9604354, 7, 1, 7}, lookup));
  ASSERT_TRUE(loaded.has_value());
  // One call carries just the missing tokens, in request order. The cached 9604354 is left out,
  // but the repeated 7 is not removed, so the lookup returns two rows for it and storing them must
  // tolerate the duplicate.
  EXPECT_THAT(asked, ElementsAre(std::vector<std::uint32_t>{7, 1, 7}));
  EXPECT_TRUE(rig.state.instrument_cache->value.contains(7));
  // A token the master does not know is no error: the call succeeds and nothing is cached for it.
  EXPECT_FALSE(rig.state.instrument_cache->value.contains(1));

  // The return type has to be spelled out, because a body that only throws would be deduced as
  // void. Token 42 is not cached, so the lookup is really reached.
  InstrumentLookup dying = [](const std::vector<std::uint32_t>&)
      -> std::expected<std::vector<app::MasterInstrument>, ApiError> {
    throw std::runtime_error("database went away");
  };
  auto died = rig.kite.run(ensure_instruments_cached(rig.state, {42}, dying));
  ASSERT_FALSE(died.has_value());
  // An exception is caught and becomes a storage error with a fixed text; its own message does not
  // reach the caller.
  EXPECT_EQ(died.error(), ApiError::storage("Instrument lookup failed"));
  InstrumentLookup failing = [](const std::vector<std::uint32_t>&)
      -> std::expected<std::vector<app::MasterInstrument>, ApiError> {
    return std::unexpected(ApiError::storage("Instrument database is unavailable"));
  };
  auto failed = rig.kite.run(ensure_instruments_cached(rig.state, {42}, failing));
  ASSERT_FALSE(failed.has_value());
  // An error that the lookup returns, unlike one it throws, is passed on unchanged.
  EXPECT_EQ(failed.error(), ApiError::storage("Instrument database is unavailable"));
}

// A rig whose books are in step with Kite for the current login (as after a synchronisation).
struct SyncedBooks : ::testing::Test {
  // Sets by hand what a synchronisation would leave behind: the synced flag and the generation of
  // the current login. Without this, updates are held in pending_updates instead of being applied,
  // as the HeldBackUpdates tests show. The lock ends with the constructor, before a test body
  // calls into the state.
  SyncedBooks() {
    generation = rig.log_in();
    std::lock_guard lk(rig.state.trading->mu);
    auto& t = rig.state.trading->value;
    t.synced = true;
    t.book_generation = generation;
  }
  // Subscribes anew on each call, so it reads the current value and keeps no receiver between
  // checks.
  std::uint64_t revision() const { return rig.state.positions_revision.subscribe().borrow(); }
  TradingRig rig;
  std::uint64_t generation = 0;
};

TEST_F(SyncedBooks, APartialFillPublishesTheOrderThenEveryPosition) {
  ASSERT_TRUE(apply_order_update(rig.state, nfo_order("B", "SELL", 75, 0, 0.0, "OPEN")));
  ASSERT_TRUE(apply_order_update(rig.state, nfo_order("A", "BUY", 50, 50, 100.0, "COMPLETE")));
  // The first update has no fill and publishes the order alone. The second fills 50, so the
  // position list follows its order and the revision rises to 1.
  EXPECT_THAT(rig.event_names(), ElementsAre("order", "order", "position"));
  EXPECT_EQ(revision(), 1u);

  KiteOrder partial = nfo_order("B", "SELL", 75, 25, 110.0, "OPEN");
  partial.exchange_update_timestamp = "2026-12-16 09:15:02";
  ASSERT_TRUE(apply_order_update(rig.state, partial));
  auto events = rig.events.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3].event, "order");
  EXPECT_EQ(events[3].data, order_json(rig.state, partial));
  EXPECT_EQ(events[4].event, "position");
  ASSERT_EQ(events[4].data.size(), 1u);
  // Both orders trade the same instrument and share one position: 50 bought less 25 sold leaves
  // 25. The sale realises 25 * (110 - 100) = 250.
  EXPECT_EQ(events[4].data[0]["net_qty"], 25);
  EXPECT_DOUBLE_EQ(events[4].data[0]["realized_mtm"].get<double>(), 250.0);
  EXPECT_EQ(revision(), 2u);

  // The same update again: the position stays, the order is published once more.
  ASSERT_TRUE(apply_order_update(rig.state, partial));
  EXPECT_THAT(rig.event_names(),
              ElementsAre("order", "order", "position", "order", "position", "order"));
  EXPECT_EQ(rig.trading().positions.begin()->second.quantity, 25);
  // The position moves by the difference in filled quantity, here 25 - 25 = 0, so a repeated
  // update neither sells again nor raises the revision.
  EXPECT_EQ(revision(), 2u);

  // A cancellation of the rest: the order only.
  KiteOrder cancelled = partial;
  cancelled.status = "CANCELLED";
  cancelled.pending_quantity = 0;
  cancelled.cancelled_quantity = 50;
  // The fills are still 25, so the time decides, and it must not be earlier than the 09:15:02 held
  // or the cancellation would lose.
  cancelled.exchange_update_timestamp = "2026-12-16 09:15:03";
  ASSERT_TRUE(apply_order_update(rig.state, cancelled));
  EXPECT_EQ(rig.event_names().back(), "order");
  EXPECT_EQ(rig.event_names().size(), 7u);
  EXPECT_EQ(rig.trading().orders.at("B").status, "CANCELLED");
}

TEST_F(SyncedBooks, AStaleUpdateChangesNothingAndAnOlderRecordOnlyMovesThePosition) {
  ASSERT_TRUE(apply_order_update(rig.state, nfo_order("A", "BUY", 75, 50, 100.0)));
  const auto before = rig.event_names().size();
  // A late update is not a failure. Its 25 fills lose to the 50 held, so the call succeeds,
  // publishes nothing and leaves the order as it was.
  ASSERT_TRUE(apply_order_update(rig.state, nfo_order("A", "BUY", 75, 25, 100.0)));
  EXPECT_EQ(rig.event_names().size(), before);
  EXPECT_EQ(rig.trading().orders.at("A").filled_quantity, 50);
}

TEST_F(SyncedBooks, AFillThatCannotBeAppliedStopsTheBooksUntilTheNextSync) {
  // A fill on MCX with no position held yet. The multiplier cannot be taken from the order, so the
  // books refuse to guess it and ask for a broker snapshot.
  KiteOrder gold = nfo_order("M", "BUY", 1, 1, 7000.0, "COMPLETE");
  gold.exchange = "MCX";
  auto failed = apply_order_update(rig.state, gold);
  ASSERT_FALSE(failed.has_value());
  const std::string text =
      "New currency/commodity position requires a broker snapshot to establish its multiplier";
  EXPECT_EQ(failed.error(), ApiError::sync(text));
  auto events = rig.events.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "sync_status");
  EXPECT_EQ(events[0].data, (nlohmann::json{{"error", text}, {"synced", false}}));
  EXPECT_EQ(events[1].event, "notification");
  EXPECT_EQ(events[1].data, (nlohmann::json{{"message", text}, {"type", "error"}}));
  auto t = rig.trading();
  EXPECT_FALSE(t.synced);
  EXPECT_FALSE(t.synchronizing);
  EXPECT_EQ(t.last_error, text);
  // The order that failed is not stored either, so the books do not show an order whose fill is
  // absent from the positions.
  EXPECT_TRUE(t.orders.empty());

  // Held back from now on.
  ASSERT_TRUE(apply_order_update(rig.state, nfo_order("A", "BUY", 75, 75, 100.0)));
  // The refusal covers the whole book, not just the exchange that failed: an ordinary NFO fill is
  // now queued without an event.
  EXPECT_EQ(rig.events.events().size(), 2u);
  EXPECT_EQ(rig.trading().pending_updates.size(), 1u);
}

TEST_F(SyncedBooks, TheLedgerTakesTheQuantityOfItsAcknowledgedOrders) {
  ValidatedLeg leg;
  leg.quantity = 75;
  ASSERT_TRUE(record_acknowledged_placement(*rig.kite.store, *rig.state.placement_ledger,
                                            generation, "A", leg));
  ASSERT_TRUE(record_acknowledged_placement(*rig.kite.store, *rig.state.placement_ledger,
                                            generation, "Z", leg));
  // A modified order reports 150 against the 75 placed, and the ledger follows. The zero quantity
  // sent for Z is ignored, so its entry keeps 75.
  KiteOrder modified = nfo_order("A", "BUY", 150, 0, 0.0);
  ASSERT_TRUE(apply_order_update(rig.state, modified));
  KiteOrder zero = nfo_order("Z", "BUY", 0, 0, 0.0);
  ASSERT_TRUE(apply_order_update(rig.state, zero));
  // Taken only after the updates, since they write to the ledger themselves.
  std::lock_guard lk(rig.state.placement_ledger->mu);
  EXPECT_EQ(rig.state.placement_ledger->value.acknowledged.at("A").leg.quantity, 150);
  EXPECT_EQ(rig.state.placement_ledger->value.acknowledged.at("Z").leg.quantity, 75);
}

TEST_F(SyncedBooks, ANewClientsTradingSnapshotCarriesTheBooks) {
  ASSERT_TRUE(apply_order_update(rig.state, nfo_order("A", "BUY", 75, 75, 100.0, "COMPLETE")));
  auto snapshot = rig.kite.run(
      module_events::zerodha_socket_snapshot(rig.state, module_events::Channel::Trading));
  // The positions in the snapshot use the same event name as live updates, as both carry the full
  // list. Orders have a name of their own, because a live "order" event carries a single object.
  ASSERT_EQ(snapshot.size(), 5u);
  EXPECT_EQ(snapshot[1]["event"], "orders_snapshot");
  ASSERT_EQ(snapshot[1]["data"].size(), 1u);
  EXPECT_EQ(snapshot[1]["data"][0], order_json(rig.state, rig.trading().orders.at("A")));
  EXPECT_EQ(snapshot[2]["event"], "position");
  ASSERT_EQ(snapshot[2]["data"].size(), 1u);
  EXPECT_EQ(snapshot[2]["data"][0]["net_qty"], 75);
  EXPECT_EQ(snapshot[2]["data"][0]["account_id"], "AB1234");
}

TEST(HeldBackUpdates, WaitWhileTheBooksAreNotInStepAndOverflowAt4096) {
  TradingRig rig;
  // Connected but never synchronised, so each update is queued and none is applied or published.
  rig.connect();
  for (int i = 0; i < 4096; ++i) {
    ASSERT_TRUE(apply_order_update(rig.state, nfo_order(std::to_string(i), "BUY", 75, 0, 0.0)));
  }
  // The 4097th update is refused with an error. The queue keeps its oldest entries, "0" to "4095",
  // instead of pushing them out, and the overflow flag records that something was lost.
  auto refused = apply_order_update(rig.state, nfo_order("last", "BUY", 75, 0, 0.0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            ApiError::sync("Order buffer overflow; manual resynchronization required"));
  auto t = rig.trading();
  EXPECT_EQ(t.pending_updates.size(), 4096u);
  EXPECT_EQ(t.pending_updates.front().order_id, "0");
  EXPECT_EQ(t.pending_updates.back().order_id, "4095");
  EXPECT_TRUE(t.pending_overflowed);
  EXPECT_TRUE(rig.events.events().empty());
}

TEST(HeldBackUpdates, AReconnectOfTheTradingStreamDropsThem) {
  TradingRig rig;
  rig.connect();
  ASSERT_TRUE(apply_order_update(rig.state, nfo_order("A", "BUY", 75, 25, 100.0)));
  ASSERT_TRUE(apply_order_update(rig.state, nfo_order("A", "BUY", 75, 50, 100.0)));
  {
    std::lock_guard lk(rig.state.trading->mu);
    // Set by hand to spare filling the queue. The block releases the lock before the connection
    // status is published, which changes this same state.
    rig.state.trading->value.pending_overflowed = true;
  }
  module_events::publish_connection_status(rig.state, module_events::Feed::Trading, false);
  // Both updates belong to order A, so the queue holds one entry per update, not one per order.
  EXPECT_EQ(rig.trading().pending_updates.size(), 2u);  // kept until the next connect
  module_events::publish_connection_status(rig.state, module_events::Feed::Trading, true);
  auto t = rig.trading();
  // The connect, not the disconnect, clears the queue and the overflow flag, and it marks the
  // books as synchronizing so that a fresh snapshot is awaited.
  EXPECT_TRUE(t.pending_updates.empty());
  EXPECT_FALSE(t.pending_overflowed);
  EXPECT_TRUE(t.synchronizing);
  EXPECT_FALSE(t.synced);
}

TEST(Ledger, RecordsBelongToOneLogin) {
  TradingRig rig;
  ValidatedLeg leg;
  leg.quantity = 75;
  auto& ledger = *rig.state.placement_ledger;
  // Logged out: nothing is recorded.
  EXPECT_EQ(record_acknowledged_placement(*rig.kite.store, ledger, 1, "A", leg).error(),
            ApiError::unauthorized());
  const auto first = rig.log_in();
  ASSERT_TRUE(record_acknowledged_placement(*rig.kite.store, ledger, first, "A", leg));
  ASSERT_TRUE(record_unknown_placement(*rig.kite.store, ledger, first, leg));
  ValidatedLeg second_leg = leg;
  second_leg.quantity = 150;
  // Recording the same order id again replaces the entry: there is still one, now with 150.
  ASSERT_TRUE(record_acknowledged_placement(*rig.kite.store, ledger, first, "A", second_leg));
  EXPECT_EQ(ledger.value.acknowledged.size(), 1u);
  EXPECT_EQ(ledger.value.acknowledged.at("A").leg.quantity, 150);

  const auto second = rig.log_in();
  ASSERT_NE(first, second);
  // A placement begun under the earlier login can finish after the next one. Its old generation no
  // longer matches, so both kinds of record are refused.
  EXPECT_EQ(record_acknowledged_placement(*rig.kite.store, ledger, first, "B", leg).error(),
            ApiError::unauthorized());
  EXPECT_EQ(record_unknown_placement(*rig.kite.store, ledger, first, leg).error(),
            ApiError::unauthorized());
  ASSERT_TRUE(record_acknowledged_placement(*rig.kite.store, ledger, second, "C", leg));
  EXPECT_EQ(ledger.value.acknowledged.size(), 1u);  // the earlier login's entries are gone
  EXPECT_EQ(ledger.value.acknowledged.at("C").generation, second);
  // The entry left is the one recorded under the first login: the change of login clears
  // acknowledged placements but keeps those with an unknown outcome.
  EXPECT_EQ(ledger.value.unknown_outcome.size(), 1u);
}

}  // namespace
}  // namespace zerodha_backend::trading
