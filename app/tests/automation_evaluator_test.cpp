// The evaluation pass as a whole: trigger ticks from the settings, confirmation of a trigger over
// distinct ticks within 15 s on the manual monotonic clock, the plan record, the order of the rule
// families within one pass and which positions are watched.
#include "app/src/automation/evaluator/evaluator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/tests/automation_rules_fixtures.h"

namespace {

namespace ev = app::automation::evaluator;
using namespace automation_rules_testing;
using foundation::runtime::ManualMonotonicClock;
using nlohmann::json;
using namespace std::chrono_literals;

// The number of true ticks at new prices, one second apart, after which a trigger first fires.
int ticks_to_fire(std::uint64_t ticks) {
  // Clock and session are new on each call, so no count carries over from one table row to the
  // next.
  ManualMonotonicClock clock;
  au::ArmedSession session;
  // The bound lies far above the cap of 20, so a setting of 25 that was not capped would show as
  // 25, and one near the 64-bit limit as -1.
  for (int n = 1; n <= 300; ++n) {
    clock.advance(1s);
    // The price moves on every tick because a repeated price is not counted. One second between
    // ticks stays well inside the 15 s window, so the threshold alone decides when this returns.
    if (ev::confirm_trigger(session, "accountSL", 100.0 + n, ev::Condition::Met, ticks,
                            clock.now())) {
      return n;
    }
  }
  return -1;
}

// The setting is judged by the tick on which a trigger fires, not by the number trigger_ticks
// returns. For 0 the table therefore cannot tell which of the two calls raises it to 1.
TEST(AutomationEvaluator, TriggerTicksFromTheExecutionSettings) {
  struct Case {
    const char* name;
    json execution;
    int fires_on;
  };
  // Non-negative integers are brought into 1 to 20, and everything else falls back to 3. So -1
  // gives 3 and not 1, and 5.0 gives 3 because its JSON type is a float. The largest unsigned
  // value must give 20; read as a signed number it would be -1 and end at 3.
  const std::vector<Case> cases = {
      {"0 counts as 1", {{"triggerTicks", 0}}, 1},
      {"1", {{"triggerTicks", 1}}, 1},
      {"2", {{"triggerTicks", 2}}, 2},
      {"20", {{"triggerTicks", 20}}, 20},
      {"25 counts as 20", {{"triggerTicks", 25}}, 20},
      {"unsigned beyond 64-bit signed", {{"triggerTicks", 18446744073709551615ULL}}, 20},
      {"a fraction", {{"triggerTicks", 3.5}}, 3},
      {"a whole float", {{"triggerTicks", 5.0}}, 3},
      {"negative", {{"triggerTicks", -1}}, 3},
      {"text", {{"triggerTicks", "5"}}, 3},
      {"absent", json::object(), 3},
      {"execution not an object", json::array({5}), 3},
      {"execution null", json(), 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ticks_to_fire(ev::trigger_ticks(c.execution)), c.fires_on) << c.name;
  }
}

TEST(AutomationEvaluator, ConfirmsOverDistinctTicksWithinFifteenSeconds) {
  struct Tick {
    // Each offset is absolute, so the gap that matters is the difference from an earlier row: 15 s
    // and 30 s are two gaps of 15 s.
    std::chrono::milliseconds at;  // since the first tick
    double price;
    ev::Condition condition;
    bool fires;
  };
  constexpr auto Met = ev::Condition::Met;
  constexpr auto Unmet = ev::Condition::Unmet;
  constexpr auto Undecided = ev::Condition::Undecided;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
    std::uint8_t count_after;
  };
  // The window runs from the last counted tick, not from the first: 0, 15 and 30 s reach 3. A
  // repeated price leaves that time alone: after 100 at 0 s and again at 10 s, 101 at 16 s is 16 s
  // late and counts 1, where a refreshed window would give 2. Once the threshold is reached a
  // repeated price still returns true without raising the count, so the row that fires three times
  // ends at 4, not 5.
  const std::vector<Case> cases = {
      {"a repeated price does not count",
       {{0s, 100, Met, false}, {1s, 100, Met, false}, {2s, 101, Met, false}, {3s, 102, Met, true}},
       3},
      {"a gap of 16 s restarts the count at 1",
       {{0s, 100, Met, false}, {16s, 101, Met, false}, {17s, 102, Met, false}},
       2},
      {"exactly 15 s apart still counts",
       {{0s, 100, Met, false}, {15s, 101, Met, false}, {30s, 102, Met, true}},
       3},
      {"a gap of 15.001 s restarts the count",
       {{0s, 100, Met, false}, {15001ms, 101, Met, false}, {16s, 102, Met, false}},
       2},
      {"an unmet tick restarts the count",
       {{0s, 100, Met, false},
        {1s, 101, Met, false},
        {2s, 102, Unmet, false},
        {3s, 103, Met, false},
        {4s, 104, Met, false},
        {5s, 105, Met, true}},
       3},
      {"an unmet tick after the window",
       {{0s, 100, Met, false}, {1s, 101, Met, false}, {20s, 102, Unmet, false}},
       0},
      {"undecided drops the count; the next met tick counts 1",
       {{0s, 100, Met, false},
        {1s, 101, Met, false},
        {2s, 0, Undecided, false},
        {3s, 101, Met, false},
        {4s, 102, Met, false},
        {5s, 103, Met, true}},
       3},
      {"the price of a tick before the undecided one counts again",
       {{0s, 100, Met, false}, {1s, 0, Undecided, false}, {2s, 100, Met, false}},
       1},
      {"a fired trigger goes on firing, a repeated price too",
       {{0s, 100, Met, false},
        {1s, 101, Met, false},
        {2s, 102, Met, true},
        {3s, 102, Met, true},
        {4s, 103, Met, true}},
       4},
      {"NaN never equals the last price",
       {{0s, nan, Met, false}, {1s, nan, Met, false}, {2s, nan, Met, true}},
       3},
      {"a repeated price does not refresh the window",
       {{0s, 100, Met, false}, {10s, 100, Met, false}, {16s, 101, Met, false}},
       1},
  };
  for (const auto& c : cases) {
    ManualMonotonicClock clock;
    const auto start = clock.now();
    au::ArmedSession session;
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      const auto& t = c.ticks[i];
      // The clock is set from the common start instead of advanced, which keeps the limits at 15 s
      // and 15.001 s exact.
      clock.set(start + t.at);
      EXPECT_EQ(ev::confirm_trigger(session, "row:k:SL", t.price, t.condition, 3, clock.now()),
                t.fires)
          << c.name << ", tick " << i;
    }
    // The entry must exist before its count is read. No row ends on an undecided tick, which would
    // have erased it; a row ending on an unmet tick keeps an entry with count 0.
    const auto entry = session.confirmations.find("row:k:SL");
    ASSERT_NE(entry, session.confirmations.end()) << c.name;
    EXPECT_EQ(entry->second.count, c.count_after) << c.name;
  }
}

// Unmet and undecided both end a count but leave different traces: undecided erases the entry,
// while unmet leaves one that holds price 0.0, no time and count 0. The price of the unmet tick, 1
// here, is not stored.
TEST(AutomationEvaluator, UndecidedRemovesTheEntry) {
  ManualMonotonicClock clock;
  au::ArmedSession session;
  EXPECT_FALSE(ev::confirm_trigger(session, "a", 1, ev::Condition::Met, 3, clock.now()));
  EXPECT_FALSE(ev::confirm_trigger(session, "a", 0, ev::Condition::Undecided, 3, clock.now()));
  EXPECT_FALSE(session.confirmations.contains("a"));
  // Unmet keeps an entry without a counted tick.
  EXPECT_FALSE(ev::confirm_trigger(session, "b", 1, ev::Condition::Unmet, 3, clock.now()));
  // This has to come before the lookup below, since operator[] would itself insert a default entry
  // and hide a missing one.
  ASSERT_TRUE(session.confirmations.contains("b"));
  EXPECT_EQ(session.confirmations["b"], (au::TriggerConfirmation{0.0, std::nullopt, 0}));
}

// A key in the fired set is turned away before its entry is touched, whatever the condition. That
// is what keeps a trigger from producing a second plan after its first was accepted.
TEST(AutomationEvaluator, FiredKeyNeverFiresAndKeepsItsEntry) {
  ManualMonotonicClock clock;
  au::ArmedSession session;
  // With a count of 2 and a threshold of 1 below, a single met tick would fire at once if the
  // fired set were not consulted.
  const au::TriggerConfirmation entry{99.0, clock.now(), 2};
  session.confirmations["accountSL"] = entry;
  session.fired.insert("accountSL");
  // Unmet would normally reset the entry and undecided would erase it. The closing met tick shows
  // that nothing was changed on the way.
  for (const auto condition :
       {ev::Condition::Met, ev::Condition::Unmet, ev::Condition::Undecided, ev::Condition::Met}) {
    clock.advance(1s);
    EXPECT_FALSE(ev::confirm_trigger(session, "accountSL", 101.0, condition, 1, clock.now()));
    EXPECT_EQ(session.confirmations["accountSL"], entry);
  }
}

TEST(AutomationEvaluator, CountSaturatesAt255) {
  ManualMonotonicClock clock;
  au::ArmedSession session;
  // The loop passes 255 on purpose: an eight-bit count that wrapped would end at 300 - 256 = 44.
  // The first price is 0, which must count although an entry without a counted tick also holds
  // price 0.0.
  for (int n = 0; n < 300; ++n) {
    clock.advance(1s);
    EXPECT_TRUE(ev::confirm_trigger(session, "k", n, ev::Condition::Met, 0, clock.now()));
  }
  EXPECT_EQ(session.confirmations["k"].count, 255);
}

// The last flag of an order marks an exit. Orders without it are gathered into require_flat from
// both lists, those of the first list ahead of those of the second.
TEST(AutomationEvaluator, NewPlanRequiresFlatEntriesAndExpectsTheGivenPositions) {
  const au::Order exit_a{101, "NFO", "NRML", 75, true, true};
  const au::Order entry_b{102, "nse_fo", "MIS", 150, false, false};
  const au::Order entry_c{103, "BFO", "NRML", 20, true, false};
  const au::Order exit_d{104, "NFO", "NRML", 75, false, true};
  auto first = position(101, -75);
  // Two positions with one key must leave one expectation, and the later one in the list wins: net
  // -150 replaces -75. The pointer list puts another position between them, so the match goes by
  // key and not by neighbourhood.
  auto again = first;  // the same key, later quantities
  again.net_qty = -150;
  again.sell_qty = 150;
  const auto other = position(105, 50, 25);
  const am::Position* const given[] = {&first, &other, &again};

  const auto plan = ev::new_plan("row:x:SL", {exit_a, entry_b}, {entry_c, exit_d}, given);
  EXPECT_EQ(plan.key, "row:x:SL");
  EXPECT_EQ(plan.orders, (std::vector<au::Order>{exit_a, entry_b}));
  EXPECT_EQ(plan.next, (std::vector<au::Order>{entry_c, exit_d}));
  EXPECT_EQ(plan.require_flat, (std::vector<au::Order>{entry_b, entry_c}));
  // Quantities are net, bought and sold, in that order.
  EXPECT_EQ(plan.expected,
            (std::map<std::string, au::Quantities>{{am::position_key(first), {-150, 0, 150}},
                                                   {am::position_key(other), {50, 50, 0}}}));
  EXPECT_EQ(plan.effect, au::Effect{});
}

// The result is the number itself, or nothing, rather than a yes or no. Text, booleans and arrays
// are not converted, and infinity is refused although it is greater than zero.
TEST(AutomationEvaluator, IsPositiveNumber) {
  struct Case {
    const char* name;
    json value;
    std::optional<double> result;
  };
  // The large unsigned value has no exact double; both sides round to the same one, so the
  // comparison holds.
  const std::vector<Case> cases = {
      {"integer", json(5), 5.0},
      {"fraction", json(0.25), 0.25},
      {"large unsigned", json(18446744073709551615ULL), 18446744073709551615.0},
      {"zero", json(0), std::nullopt},
      {"float zero", json(0.0), std::nullopt},
      {"negative", json(-1.5), std::nullopt},
      {"infinite", json(std::numeric_limits<double>::infinity()), std::nullopt},
      {"NaN", json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {"numeric text", json("5"), std::nullopt},
      {"boolean", json(true), std::nullopt},
      {"null", json(), std::nullopt},
      {"array", json::array({5}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ev::is_positive_number(c.value), c.result) << c.name;
}

TEST(AutomationEvaluator, QuantityFitsLot) {
  struct Case {
    const char* name;
    std::uint64_t quantity;
    json row;
    const char* key;
    bool fits;
  };
  // The two rows with both lots tell the legs apart: 150 is two lots of 75 but no multiple of 40,
  // and 120 is three lots of 40 but no multiple of 75. A lot of 0 has to be refused before any
  // remainder is taken, and 75.0 is refused for its type although it is whole.
  const std::vector<Case> cases = {
      {"whole lots", 150, {{"ce_lot", 75}}, "ce_lot", true},
      {"one lot", 75, {{"ce_lot", 75}}, "ce_lot", true},
      {"not whole lots", 100, {{"ce_lot", 75}}, "ce_lot", false},
      {"the other leg's lot", 150, {{"ce_lot", 75}, {"pe_lot", 40}}, "pe_lot", false},
      {"put lot", 120, {{"ce_lot", 75}, {"pe_lot", 40}}, "pe_lot", true},
      {"lot 0", 150, {{"ce_lot", 0}}, "ce_lot", false},
      {"negative lot", 150, {{"ce_lot", -75}}, "ce_lot", false},
      {"lot as float", 150, {{"ce_lot", 75.0}}, "ce_lot", false},
      {"lot as text", 150, {{"ce_lot", "75"}}, "ce_lot", false},
      {"no lot", 150, {{"pe_lot", 75}}, "ce_lot", false},
      {"row not an object", 150, json::array({75}), "ce_lot", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ev::quantity_fits_lot(c.quantity, c.row, c.key), c.fits) << c.name;
  }
}

// Account stop-loss and a position stop-loss met on the same ticks.
struct BothStops : Book {
  // This copy is kept so that tests can build the row's trigger key from it after the book has
  // taken its own.
  am::Position p = position(41001, 75);
  BothStops() {
    p.entry_price = 120.0;
    positions = {p};
    // Arming comes after the positions are set, because a position missing from the baseline is
    // not watched and its row stop would not count.
    arm();
    settings.rows.rowSls[am::position_key(p)] = 100.0;
    settings.global = json{{"accountSL", -1000.0}};
    // Three ticks leave room for both rules to build up a count before either fires, which the
    // order of the families is judged by.
    ticks(3);
  }
  // P&L of the long 75 at `live` with nothing booked: 75 x (live - 120).
  void at(double live) {
    // Time moves before the price is set, so each call is a new tick with a fresh price, one
    // second after the last.
    advance(1s);
    price(41001, live);
  }
};

TEST(AutomationEvaluator, GlobalPlanWinsAndThePositionRuleCountsAgainFromZero) {
  BothStops book;
  // 75 x (99 - 120) = -1575 is below the account stop of -1000, and 99 is below the row stop of
  // 100, so both rules count from this first tick.
  book.at(99.0);
  EXPECT_FALSE(book.pass());
  book.at(98.0);
  EXPECT_FALSE(book.pass());
  book.at(97.0);  // 75 x (97 - 120) = -1725: both conditions hold for the third time
  const auto plan = book.pass();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->key, "accountSL");
  // The position's count stayed behind the account plan on that tick.
  EXPECT_EQ(book.session.confirmations[row_trigger(book.p, "SL")].count, 2);

  // The loop accepts the plan: the key is remembered, every count starts again.
  au::remember_key_clear_entries(book.session, plan->key);
  // At 96 the P&L is -1800, still beyond the account stop. Only the remembered key keeps that rule
  // quiet, and so the pass goes on to the position rule, which needs three new ticks: 96, 95 and
  // 94.
  book.at(96.0);
  EXPECT_FALSE(book.pass());
  book.at(95.0);
  EXPECT_FALSE(book.pass());
  book.at(94.0);
  const auto next = book.pass();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->key, row_trigger(book.p, "SL"));
}

// A position is watched only while its net, bought and sold quantities equal those recorded at
// arming. Otherwise the pass leaves no trace of it: no plan, no count and no live stop.
TEST(AutomationEvaluator, PositionOpenedOrChangedAfterArmingIsNotWatched) {
  auto doubled = position(41002, -150);
  auto bought_back_and_sold = position(41002, -75);
  // Net stays 75 - 150 = -75, as at arming, so comparing the net quantity alone would miss that
  // the position was traded in between.
  bought_back_and_sold.buy_qty = 75;
  bought_back_and_sold.sell_qty = 150;
  struct Case {
    const char* name;
    std::optional<am::Position> at_arming;
    am::Position now;
  };
  const std::vector<Case> cases = {
      {"opened after arming", std::nullopt, position(41002, -75)},
      {"net quantity changed", position(41002, -75), doubled},
      {"bought and sold quantities changed", position(41002, -75), bought_back_and_sold},
  };
  for (const auto& c : cases) {
    Book book;
    book.positions = {position(41001, 75)};
    if (c.at_arming) book.positions.push_back(*c.at_arming);
    book.arm();
    // Cutting back to the first position drops the version seen at arming, so the book holds the
    // key once, with its present quantities.
    book.positions.resize(1);
    book.positions.push_back(c.now);
    book.settings.rows.rowSls[am::position_key(c.now)] = 100.0;
    book.price(41001, 10.0);
    book.price(41002, 150.0);  // beyond the short stop
    EXPECT_FALSE(book.pass()) << c.name;
    EXPECT_FALSE(book.session.confirmations.contains(row_trigger(c.now, "SL"))) << c.name;
    EXPECT_FALSE(book.session.live_stops.contains(am::position_key(c.now))) << c.name;
    // Watched once the baseline records it.
    book.arm();
    // Neither time nor price has moved since the refused pass. The trigger fires now because that
    // pass did not record this price as a tick.
    const auto plan = book.pass();
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(plan->key, row_trigger(c.now, "SL")) << c.name;
  }
}

TEST(AutomationEvaluator, ProtectionRunsWhateverTheRulesValueHolds) {
  // None of these values holds a usable rule, and the first four are not even objects. The row
  // stop must still fire, as 99 is below 100 for a long.
  for (const json& rules : {json("text"), json(5), json::array({1}), json(), json::object()}) {
    Book book;
    book.settings.rules = rules;
    book.positions = {position(41001, 75)};
    book.arm();
    book.settings.rows.rowSls[am::position_key(book.positions[0])] = 100.0;
    book.price(41001, 99.0);
    const auto plan = book.pass();
    ASSERT_TRUE(plan) << rules.dump();
    EXPECT_EQ(plan->key, row_trigger(book.positions[0], "SL")) << rules.dump();
  }
}

}  // namespace
