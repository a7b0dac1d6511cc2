/*
 * Feeds order updates one at a time into an in-memory trading book and checks what each leaves
 * behind: the merged row, the published events, the book's epoch and its `synced` flag. The merge
 * tests start from a fresh rig, lay down earlier updates, drain the events those caused and then
 * look at a single update or a sequence. The quantity tests fill the book the same way and ask how
 * much the working orders still hold back. Book members are read under the trading lock, while
 * updates are applied with it released, and the rig's clock counts events stamped while the lock
 * was held.
 */
#include "book_rig.h"
#include "dhan-backend/src/normalize/orders.h"
#include "dhan-backend/src/state/orders.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace dhan_backend::state {
namespace {

using nlohmann::json;
using tests::BookRig;

// Throws on malformed text, so a typing mistake in a case table fails the test instead of passing
// as a null value.
json parse(const std::string& text) {
  return json::parse(text);
}

// The event expected after an "order" event whose update changed fills: the positions are out of
// date until a reconciliation brings them level.
const json kFillsChanged =
    json::parse(R"({"error":"Waiting for Dhan positions to reflect executed fills","synced":false,)"
                R"("synchronizing":true})");

// Takes the trading lock itself, so call it with the lock released. It hands back a copy of the
// row, which stays valid for comparison after the lock is gone; an unknown id gives nullopt.
std::optional<json> cached(const lib::DhanState& state, const std::string& id) {
  std::lock_guard trading_lock(state.trading_mutex);
  const auto found = state.book.orders.find(id);
  if (found == state.book.orders.end()) return std::nullopt;
  return *found->second;
}

// The match is on exact upper-case text inside an object's `status`. Lower-case "complete", a null
// or numeric status, a missing one, an array and a bare string must all count as not terminal
// without throwing.
TEST(DhanOrderTerminal, OnlyTheFourStatusTextsExactly) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"status":"EXPIRED"})", true},   {R"({"status":"CANCELLED"})", true},
      {R"({"status":"COMPLETE"})", true},  {R"({"status":"REJECTED"})", true},
      {R"({"status":"complete"})", false}, {R"({"status":"OPEN"})", false},
      {R"({"status":"TRANSIT"})", false},  {R"({"status":null})", false},
      {R"({"status":1})", false},          {R"({})", false},
      {R"(["COMPLETE"])", false},          {R"("COMPLETE")", false},
  };
  for (const auto& [order, terminal] : cases) {
    SCOPED_TRACE(order);
    EXPECT_EQ(dhan_order_is_terminal(parse(order)), terminal);
  }
}

// One update merged into a cache holding what `before` left: dropped or merged, with or without a
// change of fills; `after` is the cached value that results when given.
struct MergeCase {
  const char* name;
  // Applied in order through the same merge function, so these updates are subject to the same
  // rules as the one under test. Empty means the order is new to the book.
  std::vector<std::string> before;
  std::string update;
  // Decides whether an "order" event is expected; a dropped update publishes nothing at all.
  bool accepted;
  // Expected return value. It also stands for the second event, a step of one in the epoch and the
  // loss of `synced`.
  bool fills_changed;
  std::optional<std::string> after;
};

// The common starting row: 50 of 100 filled, stamped 10:00:01. Most cases change one thing around
// these values. It has to stay above the table, which copies it while being initialised in order
// of definition.
const std::string kOpenAt10 =
    R"({"order_id":"O1","status":"OPEN","filled_quantity":50,"quantity":100,)"
    R"("exchange_update_timestamp":"2024-05-02 10:00:01","tag":"zq1"})";

const std::vector<MergeCase> kMergeCases = {
    {"earlier timestamp",
     {kOpenAt10},
     R"({"order_id":"O1","filled_quantity":60,"exchange_update_timestamp":"2024-05-02 10:00:00"})",
     false,
     false,
     kOpenAt10},
    {"a proper prefix of the cached timestamp sorts first",
     {kOpenAt10},
     R"({"order_id":"O1","filled_quantity":60,"exchange_update_timestamp":"2024-05-02 10:00:0"})",
     false,
     false,
     {}},
    {"the cached timestamp a prefix of the new one",
     {kOpenAt10},
     R"({"order_id":"O1","exchange_update_timestamp":"2024-05-02 10:00:010"})",
     true,
     false,
     {}},
    {"timestamps compare as unsigned bytes",
     {R"({"order_id":"O1","exchange_update_timestamp":"\u00e9"})"},
     R"({"order_id":"O1","filled_quantity":5,"exchange_update_timestamp":"z"})",
     false,
     false,
     {}},
    {"equal timestamps pass",
     {kOpenAt10},
     R"({"order_id":"O1","filled_quantity":75,"exchange_update_timestamp":"2024-05-02 10:00:01"})",
     true,
     true,
     R"({"order_id":"O1","status":"OPEN","filled_quantity":75,"quantity":100,)"
     R"("exchange_update_timestamp":"2024-05-02 10:00:01","tag":"zq1"})"},
    {"no incoming timestamp skips the stale test",
     {kOpenAt10},
     R"({"order_id":"O1","status":"OPEN","price":10.5})",
     true,
     false,
     R"({"order_id":"O1","status":"OPEN","filled_quantity":50,"quantity":100,"price":10.5,)"
     R"("exchange_update_timestamp":"2024-05-02 10:00:01","tag":"zq1"})"},
    {"a cached timestamp that is no text skips it",
     {R"({"order_id":"O1","exchange_update_timestamp":20240502})"},
     R"({"order_id":"O1","exchange_update_timestamp":"2024"})",
     true,
     false,
     {}},
    {"shrinking fills",
     {kOpenAt10},
     R"({"order_id":"O1","filled_quantity":40,"exchange_update_timestamp":"2024-05-02 10:00:02"})",
     false,
     false,
     kOpenAt10},
    {"shrinking fills as text",
     {kOpenAt10},
     R"({"order_id":"O1","filled_quantity":"49.5"})",
     false,
     false,
     {}},
    {"a fill that does not read counts as 0",
     {kOpenAt10},
     R"({"order_id":"O1","filled_quantity":"fifty"})",
     false,
     false,
     {}},
    {"open after complete with equal fills",
     {R"({"order_id":"O1","status":"COMPLETE","filled_quantity":100})"},
     R"({"order_id":"O1","status":"OPEN","filled_quantity":100})",
     false,
     false,
     {}},
    {"a status that is no text after a terminal one",
     {R"({"order_id":"O1","status":"EXPIRED","filled_quantity":0})"},
     R"({"order_id":"O1","status":7})",
     false,
     false,
     {}},
    {"the same update without a status",
     {R"({"order_id":"O1","status":"COMPLETE","filled_quantity":100})"},
     R"({"order_id":"O1","filled_quantity":100,"average_price":101.25})",
     true,
     false,
     R"({"order_id":"O1","status":"COMPLETE","filled_quantity":100,"average_price":101.25})"},
    {"terminal after terminal",
     {R"({"order_id":"O1","status":"CANCELLED","filled_quantity":0})"},
     R"({"order_id":"O1","status":"REJECTED"})",
     true,
     false,
     {}},
    {"more fills after cancelled",
     {R"({"order_id":"O1","status":"CANCELLED","filled_quantity":25})"},
     R"({"order_id":"O1","status":"OPEN","filled_quantity":50})",
     true,
     true,
     R"({"order_id":"O1","status":"OPEN","filled_quantity":50})"},
    {"a lower-case cached status is not terminal",
     {R"({"order_id":"O1","status":"complete","filled_quantity":10})"},
     R"({"order_id":"O1","status":"OPEN"})",
     true,
     false,
     {}},
    {"complete with equal fills on an open order",
     {kOpenAt10},
     R"({"order_id":"O1","status":"COMPLETE","filled_quantity":50})",
     true,
     true,
     {}},
    {"complete applied twice",
     {kOpenAt10, R"({"order_id":"O1","status":"COMPLETE","filled_quantity":50})"},
     R"({"order_id":"O1","status":"COMPLETE","filled_quantity":50})",
     true,
     false,
     {}},
    {"complete on a cached order without a status",
     {R"({"order_id":"O1"})"},
     R"({"order_id":"O1","status":"COMPLETE"})",
     true,
     true,
     {}},
    {"a fractional rise of fills",
     {kOpenAt10},
     R"({"order_id":"O1","filled_quantity":50.5})",
     true,
     true,
     {}},
    {"new order rejected with no fill",
     {},
     R"({"order_id":"O2","status":"REJECTED","filled_quantity":0})",
     true,
     false,
     R"({"order_id":"O2","status":"REJECTED","filled_quantity":0})"},
    {"new order with a fill as text",
     {},
     R"({"order_id":"O2","filled_quantity":"15"})",
     true,
     true,
     {}},
    {"new order complete without a fill",
     {},
     R"({"order_id":"O2","status":"COMPLETE"})",
     true,
     true,
     {}},
    {"new order with a fill that does not read",
     {},
     R"({"order_id":"O2","status":"OPEN","filled_quantity":"many"})",
     true,
     false,
     {}},
    {"a numeric id addresses the text id's entry",
     {R"({"order_id":"12345","status":"OPEN","filled_quantity":0,"quantity":75})"},
     R"({"order_id":12345,"filled_quantity":10})",
     true,
     true,
     R"({"order_id":12345,"status":"OPEN","filled_quantity":10,"quantity":75})"},
    {"empty id", {}, R"({"order_id":"","status":"COMPLETE"})", false, false, {}},
    {"no id", {}, R"({"status":"COMPLETE","filled_quantity":5})", false, false, {}},
    {"an id that is no scalar", {}, R"({"order_id":["O1"],"filled_quantity":5})", false, false, {}},
    {"not an object", {}, R"(["O1"])", false, false, {}},
};

TEST(DhanApplyOrderUpdate, MergeRulesEventsAndTheEpoch) {
  for (const MergeCase& c : kMergeCases) {
    SCOPED_TRACE(c.name);
    BookRig rig;
    const lib::DhanState& state = *rig.state;
    // The return value is ignored here; only the row these updates leave behind matters.
    for (const auto& before : c.before) dhan_apply_order_update(state, parse(before));
    std::uint64_t epoch = 0;
    std::size_t size = 0;
    {
      std::lock_guard trading_lock(state.trading_mutex);
      // The earlier updates may have cleared the flag or never set it. Forcing it to true makes a
      // false value afterwards the work of the update under test.
      state.book.synced = true;
      epoch = state.book.book_epoch;
      size = state.book.orders.size();
    }
    (void)rig.events();
    const json update = parse(c.update);
    EXPECT_EQ(dhan_apply_order_update(state, update), c.fills_changed);

    std::vector<tests::PublishedEvent> expected_events;
    // The event carries the update just as it was passed in, not the merged row, so a partial
    // update is published as a partial one.
    if (c.accepted) expected_events.push_back({"order", update});
    // Order matters: the row comes first, then the notice that positions lag behind it.
    if (c.fills_changed) expected_events.push_back({"sync_status", kFillsChanged});
    const auto published = rig.events();
    ASSERT_EQ(published.size(), expected_events.size());
    for (std::size_t i = 0; i < published.size(); ++i) {
      EXPECT_EQ(published[i].name, expected_events[i].name);
      EXPECT_EQ(published[i].data, expected_events[i].data);
    }
    {
      std::lock_guard trading_lock(state.trading_mutex);
      EXPECT_EQ(state.book.book_epoch, epoch + (c.fills_changed ? 1 : 0));
      EXPECT_EQ(state.book.synced, !c.fills_changed);
      // The cases with an earlier row reuse its id, so only an accepted update into an empty book
      // adds an entry. For the numeric 12345 over the text "12345" the size stays 1, which shows
      // both address one key.
      EXPECT_EQ(state.book.orders.size(), size + (c.accepted && size == 0 ? 1 : 0));
    }
    if (c.after) {
      const json expected = parse(*c.after);
      // The key is the id's JSON text, so a row whose `order_id` is the number 12345 is looked up
      // as "12345".
      const auto value = cached(state, normalize::dhan_json_text(expected["order_id"]));
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, expected);
    }
    // The clock is read once per publish and tries the trading lock there, so zero means no event
    // was stamped while the lock was held.
    EXPECT_EQ(rig.clock->reads_under_lock.load(), 0);
  }
}

// The epoch is what a reconciliation compares to learn whether fills moved meanwhile, so it must
// step for real changes and stay put for repeats.
TEST(DhanApplyOrderUpdate, EveryFillMovesTheEpochOnce) {
  BookRig rig;
  const lib::DhanState& state = *rig.state;
  // The second number is the epoch after the step. Repeating 75 leaves it at 1, and a fall to 50
  // is dropped at 2. A's rise to 150 together with COMPLETE moves it once, to 3, not twice. B's
  // COMPLETE without a fill quantity still moves it, to 4.
  const std::vector<std::pair<std::string, std::uint64_t>> steps = {
      {R"({"order_id":"A","status":"OPEN","filled_quantity":0,"quantity":150})", 0},
      {R"({"order_id":"A","filled_quantity":75})", 1},
      {R"({"order_id":"A","filled_quantity":75})", 1},
      {R"({"order_id":"B","filled_quantity":25})", 2},
      {R"({"order_id":"A","filled_quantity":50})", 2},
      {R"({"order_id":"A","status":"COMPLETE","filled_quantity":150})", 3},
      {R"({"order_id":"A","status":"OPEN","filled_quantity":150})", 3},
      {R"({"order_id":"B","status":"COMPLETE"})", 4},
  };
  for (const auto& [update, epoch] : steps) {
    SCOPED_TRACE(update);
    dhan_apply_order_update(state, parse(update));
    std::lock_guard trading_lock(state.trading_mutex);
    EXPECT_EQ(state.book.book_epoch, epoch);
  }
  // The late OPEN with equal fills was dropped, so the terminal status survives.
  EXPECT_EQ(cached(state, "A")->at("status"), "COMPLETE");
  EXPECT_EQ(rig.clock->reads_under_lock.load(), 0);
}

TEST(DhanReservedOpenQuantity, WorkingOrdersOfTheSameTokenProductAndSide) {
  BookRig rig;
  const lib::DhanState& state = *rig.state;
  // For SELL NRML on token 536905912, order 1 gives 75, order 2 gives 150 - 25 = 125 and order 9
  // gives 10.9 cut to 10: 210 in all. Order 3 is terminal, 4, 5 and 7 differ in product, side or
  // token, and 6 holds its token as text, which does not match. Order 8 has 10 - 30, which must
  // count as 0 and not take 20 away from the others.
  const std::vector<std::string> orders = {
      R"({"order_id":"1","instrument_token":536905912,"product":"NRML","transaction_type":"SELL",)"
      R"("status":"OPEN","quantity":75,"filled_quantity":0})",
      R"({"order_id":2,"instrument_token":536905912,"product":"NRML","transaction_type":"SELL",)"
      R"("status":"OPEN","quantity":"150","filled_quantity":25})",
      R"({"order_id":"3","instrument_token":536905912,"product":"NRML","transaction_type":"SELL",)"
      R"("status":"COMPLETE","quantity":75,"filled_quantity":0})",
      R"({"order_id":"4","instrument_token":536905912,"product":"MIS","transaction_type":"SELL",)"
      R"("status":"OPEN","quantity":75})",
      R"({"order_id":"5","instrument_token":536905912,"product":"NRML","transaction_type":"BUY",)"
      R"("status":"OPEN","quantity":75})",
      R"({"order_id":"6","instrument_token":"536905912","product":"NRML",)"
      R"("transaction_type":"SELL","status":"OPEN","quantity":75})",
      R"({"order_id":"7","instrument_token":536905913,"product":"NRML",)"
      R"("transaction_type":"SELL","status":"OPEN","quantity":75})",
      R"({"order_id":"8","instrument_token":536905912,"product":"NRML",)"
      R"("transaction_type":"SELL","status":"OPEN","quantity":10,"filled_quantity":30})",
      R"({"order_id":"9","instrument_token":536905912,"product":"NRML",)"
      R"("transaction_type":"SELL","status":"TRANSIT","quantity":10.9})",
  };
  for (const auto& order : orders) dhan_apply_order_update(state, parse(order));
  broker_core::orders::OrderIntent intent;
  intent.instrument_token = 536905912;
  intent.product = "NRML";
  intent.transaction_type = "SELL";
  struct Case {
    // An order left out of the sum; nullopt leaves none out.
    std::optional<std::string_view> excluded;
    std::int64_t reserved;
  };
  // Leaving out "2" takes away 125 and gives 85, although that row's id is the number 2; leaving
  // out "9" takes away 10. An id that is not in the book changes nothing.
  const std::vector<Case> cases = {{std::nullopt, 210}, {"2", 85}, {"9", 200}, {"99", 210}};
  // The function is handed the live order map, so the lock is held across the calls.
  std::lock_guard trading_lock(state.trading_mutex);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.excluded.value_or("none"));
    EXPECT_EQ(dhan_reserved_open_quantity(state.book.orders, c.excluded, intent), c.reserved);
  }
  intent.transaction_type = "BUY";
  // Only order 5 is a BUY of this token and product.
  EXPECT_EQ(dhan_reserved_open_quantity(state.book.orders, std::nullopt, intent), 75);
  intent.product = "CNC";
  EXPECT_EQ(dhan_reserved_open_quantity(state.book.orders, std::nullopt, intent), 0);
}

// A quantity of 1e30 is far beyond the 64-bit range and must be clamped when converted. Two such
// orders are needed because the sum then has to be clamped as well; a wrapped sum would come out
// negative.
TEST(DhanReservedOpenQuantity, SaturatesAtTheLargestValue) {
  BookRig rig;
  const lib::DhanState& state = *rig.state;
  for (const char* id : {"1", "2"}) {
    json order = {{"order_id", id},   {"instrument_token", 7u},
                  {"product", "MIS"}, {"transaction_type", "BUY"},
                  {"status", "OPEN"}, {"quantity", 1e30}};
    dhan_apply_order_update(state, order);
  }
  broker_core::orders::OrderIntent intent;
  intent.instrument_token = 7;
  intent.product = "MIS";
  intent.transaction_type = "BUY";
  std::lock_guard trading_lock(state.trading_mutex);
  EXPECT_EQ(dhan_reserved_open_quantity(state.book.orders, std::nullopt, intent),
            std::numeric_limits<std::int64_t>::max());
}

// Random order alerts: whatever their keys hold, only an alert that normalises reaches the cache,
// nothing crashes, and no alert ever lowers a cached fill.
TEST(DhanApplyOrderUpdate, RandomAlertsNeverUndoAFill) {
  BookRig rig;
  const lib::DhanState& state = *rig.state;
  // A fixed seed repeats the same alerts on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20261219);
  // Mixes wrong types, negatives, numbers at or past the integer limits and unreadable text with
  // plausible statuses, timestamps and the rig's own client id, so that some alerts normalise and
  // others fail.
  const std::vector<json> values = {json(nullptr),
                                    json(true),
                                    json(0),
                                    json(-5),
                                    json(7),
                                    json(1e300),
                                    json(-1e300),
                                    json(18446744073709551615ull),
                                    json(9223372036854775807ll),
                                    json(12.5),
                                    json("12"),
                                    json("-3"),
                                    json("1e400"),
                                    json("x"),
                                    json(""),
                                    json::array({1}),
                                    json::object({{"a", 1}}),
                                    json("2024-05-02 10:00:01"),
                                    json("2024-05-02 10:00:00"),
                                    json("2024-05-02 10:00"),
                                    json("TRADED"),
                                    json("CANCELLED"),
                                    json("PENDING"),
                                    json("REJECTED"),
                                    json("EXPIRED"),
                                    json("NSE"),
                                    json("D"),
                                    json("INTRADAY"),
                                    json("B"),
                                    json(std::string(tests::kBookClientId))};
  const std::vector<std::string> keys = {
      "OrderNo",   "TradedQty",         "Quantity",   "Status",        "LastUpdatedTime",
      "ClientId",  "Exchange",          "Segment",    "SecurityId",    "Product",
      "TxnType",   "RemainingQuantity", "Price",      "CorrelationId", "orderId",
      "filledQty", "updateTime",        "orderStatus"};
  // The last fill seen for each order id, kept across all rounds.
  std::map<std::string, double> fills;
  int normalised = 0;
  for (int round = 0; round < 4000; ++round) {
    json alert = json::object();
    const int members = static_cast<int>(rng() % 8);
    // Three alerts in four get one of six ids, so updates keep meeting the same cached rows; the
    // loop below may still overwrite the id with an odd value.
    if (rng() % 4 != 0) alert["OrderNo"] = std::to_string(rng() % 6);
    for (int m = 0; m < members; ++m) {
      alert[keys[rng() % keys.size()]] = values[rng() % values.size()];
    }
    std::size_t size_before = 0;
    {
      std::lock_guard trading_lock(state.trading_mutex);
      size_before = state.book.orders.size();
    }
    // The raw alert carries no common order id, so it never reaches the cache.
    dhan_apply_order_update(state, alert);
    const auto order = normalize::dhan_normalize_order(alert, tests::kBookClientId);
    if (order) {
      ++normalised;
      dhan_apply_order_update(state, *order);
    }
    std::lock_guard trading_lock(state.trading_mutex);
    // An alert that does not normalise must leave no entry behind, even after being offered raw.
    if (!order) ASSERT_EQ(state.book.orders.size(), size_before);
    for (const auto& [id, value] : state.book.orders) {
      const json* fill =
          value->contains("filled_quantity") ? &value->at("filled_quantity") : nullptr;
      // A fill that is missing or not a number counts as 0, so a row that loses its earlier
      // positive fill also fails the check below.
      const double now = fill != nullptr && fill->is_number() ? fill->get<double>() : 0.0;
      // An id seen for the first time is compared with itself and passes; from then on its value
      // may only stay or rise. The whole book is checked in each round, which also catches an
      // update that disturbs another order's row.
      auto [it, fresh] = fills.try_emplace(id, now);
      ASSERT_GE(now, it->second) << id;
      it->second = now;
    }
  }
  // Guards against a hollow pass: if hardly any alert normalised, the checks above would have had
  // little to test.
  EXPECT_GT(normalised, 100);
  EXPECT_EQ(rig.clock->reads_under_lock.load(), 0);
}

}  // namespace
}  // namespace dhan_backend::state
