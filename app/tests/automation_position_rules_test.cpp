// Position protection within the evaluation pass: stop and target conditions of long and short
// positions, exit fractions, the plan of one position, trailing stops and the stops in force.
#include "app/src/automation/evaluator/position_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/tests/automation_rules_fixtures.h"

namespace {

namespace ev = app::automation::evaluator;
using namespace automation_rules_testing;
using nlohmann::json;
using namespace std::chrono_literals;

// Base token; tests with several positions use kToken + 1 and upward, which gives each position a
// price of its own.
constexpr std::uint32_t kToken = 41422;

TEST(AutomationPositionRules, StopAndTargetConditions) {
  struct Case {
    const char* name;
    std::int64_t net;
    std::optional<double> stop;
    std::optional<double> target;
    std::optional<double> price;  // none: no fresh price
    const char* fires;            // "SL", "TP" or none
  };
  // Both limits are inclusive. A long stops at or below its stop and takes its target at or above
  // it; a short is the mirror image. When both hold, the stop wins: a long with stop 100 and
  // target 90 at price 95 gives "SL". The rows with stop 0 and -5 use prices that would meet the
  // condition if such a stop counted: -1 is below 0 for the long, and 10 is above -5 for the
  // short.
  const std::vector<Case> cases = {
      {"long at its stop", 75, 100.0, std::nullopt, 100.00, "SL"},
      {"long just above its stop", 75, 100.0, std::nullopt, 100.05, nullptr},
      {"long below its stop", 75, 100.0, std::nullopt, 80.0, "SL"},
      {"long at its target", 75, std::nullopt, 120.0, 120.0, "TP"},
      {"long below its target", 75, std::nullopt, 120.0, 119.95, nullptr},
      {"short at its target", -75, std::nullopt, 50.0, 50.0, "TP"},
      {"short above its target", -75, std::nullopt, 50.0, 50.5, nullptr},
      {"short at its stop", -75, 100.0, std::nullopt, 100.0, "SL"},
      {"short below its stop", -75, 100.0, std::nullopt, 99.95, nullptr},
      {"stop and target met at once: the stop", 75, 100.0, 90.0, 95.0, "SL"},
      {"short stop and target met at once", -75, 50.0, 60.0, 55.0, "SL"},
      {"stop 0 is no stop", 75, 0.0, std::nullopt, -1.0, nullptr},
      {"negative stop is no stop", -75, -5.0, std::nullopt, 10.0, nullptr},
      {"cleared stop", 75, std::nullopt, std::nullopt, 10.0, nullptr},
      {"no fresh price", 75, 100.0, 120.0, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    Book book;
    const auto p = position(kToken, c.net);
    const auto key = am::position_key(p);
    book.positions = {p};
    book.arm();
    // Assigning an empty optional still creates the map entry, so the rows without a stop or
    // target test a present but cleared value and not a missing key.
    book.settings.rows.rowSls[key] = c.stop;  // none: a cleared entry
    book.settings.rows.rowTargets[key] = c.target;
    if (c.price) {
      book.price(kToken, *c.price);
    } else {
      // The old price of 1.0 lies below the long's stop of 100 and would fire it. Moving the clock
      // 15001 ms on makes the price stale, so the absence of a plan comes from its age and not
      // from its value.
      book.price(kToken, 1.0);
      book.advance(15001ms);
    }
    const auto plan = book.pass();
    if (c.fires == nullptr) {
      EXPECT_FALSE(plan) << c.name;
      continue;
    }
    // ASSERT returns from the whole test, so the rows after a failing one are not run; it is
    // needed because the next line dereferences the plan.
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(plan->key, row_trigger(p, c.fires)) << c.name;
  }
}

TEST(AutomationPositionRules, ExitFractions) {
  struct Case {
    const char* name;
    const char* kind;
    std::int64_t lots;
    std::optional<double> fraction;  // none: no entry
    std::optional<std::int64_t> lots_exited;
  };
  // Lots are rounded up to whole ones: half of 3 is 1.5 and gives 2, a quarter of 1 is 0.25 and
  // gives 1, a quarter of 6 is 1.5 and gives 2. The fractions 0.3 and 0.75 are refused outright
  // and not rounded to a neighbour.
  const std::vector<Case> cases = {
      {"no entry exits all", "SL", 3, std::nullopt, 3},
      {"half of 3 lots is 2", "SL", 3, 0.5, 2},
      {"a quarter of 1 lot is 1", "SL", 1, 0.25, 1},
      {"a quarter of 6 lots is 2", "TP", 6, 0.25, 2},
      {"half of 4 lots on the target", "TP", 4, 0.5, 2},
      {"0.3 builds nothing", "SL", 3, 0.3, std::nullopt},
      {"0.75 builds nothing", "TP", 4, 0.75, std::nullopt},
  };
  for (const auto& c : cases) {
    const bool stop = std::string(c.kind) == "SL";
    Book book;
    // The position is short, and both the stop and the target are set to 100 with a price of 100.
    // As both limits are inclusive, the same price fires whichever kind the row has set.
    const auto p = position(kToken, -75 * c.lots);
    // Placed second in the book with a stop of 100 and a price of 90, so it would leave a
    // confirmation as soon as the pass reached it.
    const auto later = position(kToken + 1, 75);  // its stop is met too
    const auto key = am::position_key(p);
    book.positions = {p, later};
    book.arm();
    if (stop) {
      book.settings.rows.rowSls[key] = 100.0;
      // Stop and target keep their fractions in separate maps. Without a fraction no entry is
      // written, and that absence is what exits the whole position.
      if (c.fraction) book.settings.rows.rowSlExitFractions[key] = *c.fraction;
    } else {
      book.settings.rows.rowTargets[key] = 100.0;
      if (c.fraction) book.settings.rows.rowTargetExitFractions[key] = *c.fraction;
    }
    book.settings.rows.rowSls[am::position_key(later)] = 100.0;
    book.price(kToken, 100.0);
    book.price(kToken + 1, 90.0);
    const auto plan = book.pass();
    if (!c.lots_exited) {
      EXPECT_FALSE(plan) << c.name;
      // The confirmed rule ended the pass: the later position was not looked at, and the rule
      // stays confirmed on the next tick.
      EXPECT_FALSE(book.session.confirmations.contains(row_trigger(later, "SL"))) << c.name;
      book.advance(1s);
      book.price(kToken, 100.0);
      EXPECT_FALSE(book.pass()) << c.name;
      EXPECT_FALSE(book.session.confirmations.contains(row_trigger(later, "SL"))) << c.name;
      continue;
    }
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(plan->key, row_trigger(p, c.kind)) << c.name;
    ASSERT_EQ(plan->orders.size(), 1u) << c.name;
    // Quantities are lots times 75: half of 3 lots is expected as an order for 150.
    EXPECT_EQ(plan->orders[0].quantity, 75 * *c.lots_exited) << c.name;
  }
}

TEST(AutomationPositionRules, PlanOfOnePosition) {
  Book book;
  // The net of -150 agrees with 75 bought and 225 sold; all three figures come back in the plan's
  // expected quantities.
  auto p = position(kToken, -150, 75, "nse_fo");
  p.buy_qty = 75;
  p.sell_qty = 225;
  const auto other = position(kToken + 1, 75);
  // The other position stands first and has a price but neither stop nor target, so the pass must
  // go past it and leave it out of the plan.
  book.positions = {other, p};
  book.arm();
  const auto key = am::position_key(p);
  book.settings.rows.rowSls[key] = 100.0;
  book.price(kToken, 101.0);
  book.price(kToken + 1, 50.0);
  const auto plan = book.pass();
  ASSERT_TRUE(plan);
  // The key is written out in full here, not built with row_trigger, so a change to its format is
  // noticed. It carries NFO, while the order below keeps the position's own "nse_fo".
  EXPECT_EQ(plan->key, "row:NFO:41422:NRML:NIFTY25JAN41422PE:SL");
  EXPECT_EQ(plan->orders, (std::vector<au::Order>{{kToken, "nse_fo", "NRML", 150, true, true}}));
  EXPECT_TRUE(plan->next.empty());
  EXPECT_TRUE(plan->require_flat.empty());
  // The plan records net, bought and sold quantities under the position's key, and for this
  // position alone.
  EXPECT_EQ(plan->expected, (std::map<std::string, au::Quantities>{{key, {-150, 75, 225}}}));
  EXPECT_EQ(plan->effect, au::Effect{});
}

TEST(AutomationPositionRules, TrailingRatios) {
  struct Case {
    const char* text;
    double ratio;
  };
  // A ratio is two whole numbers from 1 to 65535, each with at most one plus sign, and anything
  // else falls back to 0.5. Since "1:2" equals the fallback, it is rows such as "3:2" that show
  // real parsing, and "1:4:3" shows that a third part voids the text: reading just its first two
  // parts would give 0.25.
  const std::vector<Case> cases = {
      {"1:2", 0.5},     {"3:2", 1.5},     {"+1:+4", 0.25}, {"65535:65535", 1.0}, {"4:1", 4.0},
      {"0:1", 0.5},     {"1:0", 0.5},     {"abc", 0.5},    {"1:2:3", 0.5},       {"1:4:3", 0.5},
      {"70000:1", 0.5}, {"1:65536", 0.5}, {"", 0.5},       {"4", 0.5},           {":", 0.5},
      {"+:1", 0.5},     {"-1:4", 0.5},    {"++1:4", 0.5},  {" 1:4", 0.5},        {"1 :4", 0.5},
      {"1:4 ", 0.5},    {"1.5:4", 0.5},   {"3:4x", 0.5},   {"1:-4", 0.5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ev::trailing_ratio(c.text), c.ratio) << c.text;
}

TEST(AutomationPositionRules, TrailingStops) {
  struct Case {
    const char* name;
    std::int64_t net;
    double saved_stop;
    au::Trailing entry;
    double entry_price;
    double average;              // buy_avg of a long, sell_avg of a short
    std::vector<double> prices;  // one pass each
    std::vector<double> stops;   // the stop in force after each pass
    double best_after;
  };
  // A long's stop is base + ratio * (best - reference), a short's is base - ratio * (reference -
  // best). First row: 90 + 0.5 * (110 - 100) = 95, and the fall to 104 leaves both best price and
  // stop alone. Short 2:1: 110 - 2 * (100 - 40) = -10, raised to 0.05. Without a base of its own
  // the entry uses the saved stop. Profit mode replaces the reference by the entry price, or by
  // the average when that is 0: 70 + (90 - 80) = 80.
  const std::vector<Case> cases = {
      {"immediate 1:2 long rises then falls back",
       75,
       90.0,
       {true, 90.0, 100.0, std::nullopt, "immediate", "1:2"},
       0.0,
       0.0,
       {100.0, 110.0, 104.0},
       {90.0, 95.0, 95.0},
       110.0},
      {"short 2:1 never below 0.05",
       -75,
       110.0,
       {true, 110.0, 100.0, std::nullopt, "immediate", "2:1"},
       0.0,
       0.0,
       {40.0},
       {0.05},
       40.0},
      {"short 1:1 falls with the price and holds",
       -75,
       110.0,
       {true, std::nullopt, 100.0, std::nullopt, "immediate", "1:1"},
       0.0,
       0.0,
       {95.0, 90.0, 98.0},
       {105.0, 100.0, 100.0},
       90.0},
      {"a base stop of its own",
       75,
       90.0,
       {true, 80.0, 100.0, std::nullopt, "immediate", "1:1"},
       0.0,
       0.0,
       {100.0, 106.0},
       {80.0, 86.0},
       106.0},
      {"reference starts at the first price",
       75,
       90.0,
       {true, std::nullopt, std::nullopt, std::nullopt, "immediate", "1:1"},
       0.0,
       0.0,
       {100.0, 103.0},
       {90.0, 93.0},
       103.0},
      {"a kept best price counts",
       75,
       90.0,
       {true, std::nullopt, 100.0, 120.0, "immediate", "1:2"},
       0.0,
       0.0,
       {105.0},
       {100.0},
       120.0},
      {"profit mode trails from the average when the entry price is 0",
       75,
       70.0,
       {true, std::nullopt, 100.0, std::nullopt, "profit", "1:1"},
       0.0,
       80.0,
       {90.0},
       {80.0},
       90.0},
      {"profit mode trails from the entry price",
       75,
       70.0,
       {true, std::nullopt, 100.0, std::nullopt, "profit", "1:1"},
       85.0,
       80.0,
       {90.0},
       {75.0},
       90.0},
      {"profit mode without prices of its own keeps the reference",
       75,
       70.0,
       {true, std::nullopt, 100.0, std::nullopt, "profit", "1:1"},
       0.0,
       0.0,
       {110.0},
       {80.0},
       110.0},
      {"profit mode short from its sell average",
       -75,
       130.0,
       {true, std::nullopt, 100.0, std::nullopt, "profit", "1:2"},
       0.0,
       120.0,
       {100.0},
       {120.0},
       100.0},
      {"disabled keeps the saved stop",
       75,
       90.0,
       {false, 50.0, 100.0, std::nullopt, "immediate", "1:1"},
       0.0,
       0.0,
       {130.0},
       {90.0},
       -1.0},
  };
  for (const auto& c : cases) {
    Book book;
    auto p = position(kToken, c.net);
    p.entry_price = c.entry_price;
    (c.net > 0 ? p.buy_avg : p.sell_avg) = c.average;
    const auto key = am::position_key(p);
    book.positions = {p};
    book.arm();
    book.settings.rows.rowSls[key] = c.saved_stop;
    book.session.trailing[key] = c.entry;
    // The short 2:1 row needs this: its price of 40 is above the new stop of 0.05, so with a
    // single trigger tick that pass would return a plan.
    book.ticks(3);  // nothing fires here
    for (std::size_t i = 0; i < c.prices.size(); ++i) {
      book.advance(1s);
      book.price(kToken, c.prices[i]);
      EXPECT_FALSE(book.pass()) << c.name;
      // Reading with operator[] creates a missing entry as 0, which matches none of the expected
      // stops, so a stop that was not recorded fails here too.
      EXPECT_DOUBLE_EQ(book.session.live_stops[key], c.stops[i]) << c.name << ", pass " << i;
    }
    const auto& after = book.session.trailing[key];
    if (c.entry.enabled) {
      // For an enabled entry just the best price is compared. A disabled one must come back
      // unchanged in every field, which is why its row needs no real best price.
      EXPECT_EQ(after.bestPrice, c.best_after) << c.name;
    } else {
      EXPECT_EQ(after, c.entry) << c.name;
    }
  }
}

TEST(AutomationPositionRules, TrailedStopFires) {
  Book book;
  const auto p = position(kToken, 75);
  const auto key = am::position_key(p);
  book.positions = {p};
  book.arm();
  book.settings.rows.rowSls[key] = 90.0;
  // With no base of its own the entry trails from the saved stop: 90 + (120 - 100) = 110. The
  // second price of 110 is well above the saved 90, so the plan can come from nothing but the
  // trailed stop.
  book.session.trailing[key] = {true, std::nullopt, 100.0, std::nullopt, "immediate", "1:1"};
  book.price(kToken, 120.0);
  EXPECT_FALSE(book.pass());  // the stop moves to 110
  book.advance(1s);
  book.price(kToken, 110.0);
  const auto plan = book.pass();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->key, row_trigger(p, "SL"));
}

TEST(AutomationPositionRules, ChosenTrailingModeAndRatioReplaceTheEntrys) {
  const au::Trailing entry{true, std::nullopt, 100.0, std::nullopt, "immediate", "1:1"};
  struct Case {
    const char* name;
    json execution;
    bool enabled;
    bool fresh_price;
    bool saved_stop;
    std::string mode;
    std::string ratio;
  };
  const json chosen = {{"triggerTicks", 3}, {"trailingSL", {{"mode", "profit"}, {"ratio", "1:4"}}}};
  // Mode and ratio are taken separately. An unknown mode is ignored while any ratio text is
  // stored, even "bad", which trailing_ratio later reads as 0.5. A disabled entry is updated as
  // well, but a row without a fresh price or a saved stop keeps its old settings.
  const std::vector<Case> cases = {
      {"enabled", chosen, true, true, true, "profit", "1:4"},
      {"disabled", chosen, false, true, true, "profit", "1:4"},
      {"unknown mode kept, any ratio text taken",
       {{"trailingSL", {{"mode", "fast"}, {"ratio", "bad"}}}},
       true,
       true,
       true,
       "immediate",
       "bad"},
      {"mode and ratio not texts",
       {{"trailingSL", {{"mode", 1}, {"ratio", 2}}}},
       true,
       true,
       true,
       "immediate",
       "1:1"},
      {"trailingSL not an object",
       {{"trailingSL", "profit"}},
       true,
       true,
       true,
       "immediate",
       "1:1"},
      {"execution not an object", json::array(), true, true, true, "immediate", "1:1"},
      {"no fresh price: not updated", chosen, true, false, true, "immediate", "1:1"},
      {"no saved stop: not updated", chosen, true, true, false, "immediate", "1:1"},
  };
  for (const auto& c : cases) {
    Book book;
    const auto p = position(kToken, 75);
    const auto key = am::position_key(p);
    book.positions = {p};
    book.arm();
    book.settings.execution = c.execution;
    // A stop of 50 stays far below the price of 110 even after trailing, so no plan gets in the
    // way of reading the entry.
    if (c.saved_stop) book.settings.rows.rowSls[key] = 50.0;
    auto e = entry;
    e.enabled = c.enabled;
    book.session.trailing[key] = e;
    book.price(kToken, 110.0);
    if (!c.fresh_price) book.advance(16s);
    EXPECT_FALSE(book.pass()) << c.name;
    EXPECT_EQ(book.session.trailing[key].mode, c.mode) << c.name;
    EXPECT_EQ(book.session.trailing[key].ratio, c.ratio) << c.name;
  }
}

TEST(AutomationPositionRules, StopsInForceOfWatchedRows) {
  Book book;
  const auto with_stop = position(kToken, 75);
  const auto without_stop = position(kToken + 1, 75);
  const auto stale = position(kToken + 2, -75);
  const auto kept = position(kToken + 3, 75);  // a stop recorded earlier stays in force
  const auto trailing_stale = position(kToken + 4, 75);
  auto unwatched = position(kToken + 5, 75);
  book.positions = {with_stop, without_stop, stale, kept, trailing_stale};
  book.arm();
  // Added after arm(), so the position is not watched. It has a stop of 90 and gets a price of 10,
  // and would fire if it were judged.
  book.positions.push_back(unwatched);
  auto& rows = book.settings.rows;
  rows.rowSls[am::position_key(with_stop)] = 90.0;
  rows.rowTargets[am::position_key(without_stop)] = 200.0;
  rows.rowSls[am::position_key(stale)] = 150.0;
  rows.rowSls[am::position_key(kept)] = 100.0;
  rows.rowSls[am::position_key(trailing_stale)] = 80.0;
  rows.rowSls[am::position_key(unwatched)] = 90.0;
  book.session.live_stops[am::position_key(kept)] = 95.0;
  book.session.live_stops[am::position_key(trailing_stale)] = 88.0;
  book.session.trailing[am::position_key(trailing_stale)] = {true,         std::nullopt, 100.0,
                                                             std::nullopt, "immediate",  "1:1"};
  // Prices set before the clock moves 16 seconds are stale at the pass, those set after it are
  // fresh. This splits the rows without a change to their settings.
  book.price(kToken + 2, 100.0);
  book.price(kToken + 4, 100.0);
  book.advance(16s);
  book.price(kToken, 100.0);
  book.price(kToken + 1, 100.0);
  book.price(kToken + 3, 97.0);  // above the kept stop, below the saved one
  book.price(kToken + 5, 10.0);
  EXPECT_FALSE(book.pass());
  // Comparing the whole map also proves what is absent: the row with just a target and the
  // unwatched row. A stale price does not keep a saved stop of 150 from being recorded. The stale
  // trailing row keeps its recorded 88 and is neither trailed again nor set back to the saved 80.
  EXPECT_EQ(book.session.live_stops,
            (std::unordered_map<std::string, double>{{am::position_key(with_stop), 90.0},
                                                     {am::position_key(stale), 150.0},
                                                     {am::position_key(kept), 95.0},
                                                     {am::position_key(trailing_stale), 88.0}}));
}

}  // namespace
