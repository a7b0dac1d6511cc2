// Straddle rules within the evaluation pass: the exits of active cycles, and the entries of the
// straddle rules (premium conditions, strike rows, quantities and slices, hedges, foreign
// positions on the instruments, cycle counts, the cycle's own next slice).
#include "app/src/automation/evaluator/straddle_rules.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/src/automation/straddle/cycle.h"
#include "app/tests/automation_option_chain_fixtures.h"

namespace {

using namespace automation_rules_testing;
using nlohmann::json;
using namespace std::chrono_literals;

// Key under which the passes here file everything about rule "s1": its confirmation count, fired
// mark, active cycle and number of begun cycles. It joins the name of the rule list and the rule's
// uniqueId, so it must change together with rule() below.
constexpr const char* kKey = "straddleRules:s1";

// A chain of 21 rows whose ATM row is `atm`: every row's call and put together cost 2 x `each`,
// the call cheaper and the put dearer by 5 per row above the ATM row, so that the ATM row has
// the smallest call-put gap. The spot is at the ATM strike.
struct StraddleBook : Book {
  // Declared after the Book base and filled in the constructor body, because add_chain reads it
  // only once complete; a later change to a lot size here no longer reaches the chain rows.
  ChainSpec spec;
  std::size_t atm = 10;

  // Builds a book on which rule() enters at the first pass: the chain is priced, the spot set and
  // the order product chosen, and the rule list is left empty for add(). Row count and ATM row can
  // be changed, for offsets that need room on either side.
  explicit StraddleBook(TokenForm form = TokenForm::Integer, std::size_t rows = 21,
                        std::size_t atm_row = 10, std::string index = "NIFTY") {
    spec.form = form;
    spec.rows = rows;
    spec.index = std::move(index);
    spec.ce_lot = spec.pe_lot = 25;
    atm = atm_row;
    add_chain(*this, spec);
    price_rows(100.0);
    // The product of the orders comes from the execution settings and not from the rule. order()
    // and leg() expect this same NRML, so the three must stay in step.
    settings.execution["orderDefaults"] = {{"productType", "NRML"}};
    settings.rules = {{"straddleRules", json::array()}};
  }

  void price_rows(double each) {
    for (std::size_t i = 0; i < spec.rows; ++i) {
      // Positive below the ATM row and negative above it. With atm 10 and each 100, row 12 gets a
      // shift of -10: call 90, put 110, sum 200, gap 20. Row 10 has a gap of 0, and the sum stays
      // 200 on every row, so a test that picks another row does not change the premium by
      // accident.
      const double shift = 5.0 * (static_cast<double>(atm) - static_cast<double>(i));
      price(spec.ce(i), each + shift);
      price(spec.pe(i), each - shift);
    }
    spot(spec.index, spec.strike(atm));
  }

  // The call and the put of `row` at `premium` / 2 each.
  void premium(std::size_t row, double premium) {
    price(spec.ce(row), premium / 2);
    price(spec.pe(row), premium / 2);
  }

  // Baseline that is ready to enter: the default premium of 200 is above the trigger of 150, and
  // 75 is three lots of 25. Each test changes just the fields it is about, so a missing plan can
  // be put down to that change.
  json rule() const {
    return {{"enabled", true},      {"uniqueId", "s1"},     {"index", spec.index},
            {"expiry", kExpiry},    {"triggerValue", 150},  {"comparator", ">"},
            {"strikeMode", "atm"},  {"atmOffset", 0},       {"quantity", 75},
            {"side", "sell"},       {"slPoints", 30},       {"targetPoints", 20},
            {"autoHedgeEnabled", false}};
  }

  void add(json rule) { settings.rules["straddleRules"].push_back(std::move(rule)); }

  au::Order order(std::uint32_t token, std::int64_t quantity, bool buy,
                  const char* exchange = "NFO") const {
    // The last field is false because this is an entry order; the orders that close a leg carry
    // exit set to true.
    return {token, exchange, "NRML", quantity, buy, false};
  }

  // A short main leg of `quantity` on `token`, with the broker position showing exactly it.
  au::Leg leg(std::uint32_t token, std::int64_t quantity, bool buy, const char* type) {
    // Net quantity is signed: 50 sold becomes -50, 50 bought becomes 50, while the order of the
    // leg keeps the quantity positive and the side in its buy flag.
    auto p = option_position(token, buy ? quantity : -quantity, spec.index, type, 25);
    positions.push_back(p);
    au::Leg leg;
    leg.position_key = am::position_key(p);
    // Copy of the quantities of the broker position at this moment. A cycle owns the position only
    // while the two agree, so a test that wants them to differ edits positions afterwards.
    leg.lifecycle = {p.net_qty, p.buy_qty, p.sell_qty};
    leg.order = order(token, quantity, buy);
    // Two main legs at 100 each make an entry premium of 200, the reference for the stop and
    // target distances of the exit tests.
    leg.average = 100.0;
    return leg;
  }
};

TEST(AutomationStraddleRules, EntryCondition) {
  struct Case {
    const char* name;
    const char* comparator;
    double premium;
    bool enters;
  };
  // Both comparisons are strict: a premium of exactly 200 enters neither way. The last case shows
  // that ">" alone means above; ">=" at 199.95 enters because it is handled as below.
  const std::vector<Case> cases = {
      {"above: at the trigger", ">", 200.0, false},
      {"above: just over", ">", 200.05, true},
      {"above: under", ">", 199.95, false},
      {"below: just under", "<", 199.95, true},
      {"below: at the trigger", "<", 200.0, false},
      {"any other comparator is below", ">=", 199.95, true},
  };
  for (const auto form : {TokenForm::Integer, TokenForm::Text}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + form_name(form));
      StraddleBook book(form);
      auto rule = book.rule();
      rule["triggerValue"] = 200;
      rule["comparator"] = c.comparator;
      book.add(rule);
      book.premium(book.atm, c.premium);
      const auto plan = book.pass();
      ASSERT_EQ(plan.has_value(), c.enters);
      if (!plan) continue;
      const auto ce = book.order(book.spec.ce(book.atm), 75, false);
      const auto pe = book.order(book.spec.pe(book.atm), 75, false);
      EXPECT_EQ(plan->key, kKey);
      EXPECT_EQ(plan->orders, (std::vector<au::Order>{ce, pe}));
      EXPECT_TRUE(plan->next.empty());
      // A first entry demands that both instruments are flat, and since it builds on no earlier
      // legs it has no expected positions.
      EXPECT_EQ(plan->require_flat, (std::vector<au::Order>{ce, pe}));
      EXPECT_TRUE(plan->expected.empty());
      // The rule's slPoints of 30 and targetPoints of 20 travel in the effect; the empty third
      // field stands for an entry without hedges.
      EXPECT_EQ(plan->effect.value, (au::Effect{au::Effect::EntryMain{30.0, 20.0, {}}}.value));
    }
  }
}

TEST(AutomationStraddleRules, StrikeRows) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::size_t atm;
    json mode;
    json offset;
    json fixed;
    std::optional<std::size_t> row;  // none: no entry and the count dropped
  };
  // The 401-row chains leave room beyond the limit of 200: row 100 + 250 would be row 350, a real
  // row, so getting 300 proves the offset was limited. On 21 rows the last index is 20, so 18 + 3
  // = 21 finds nothing. An offset of the wrong type falls back to 0, but a fixed strike of the
  // wrong type gives no row at all. In fixed mode the offset is ignored: 24000 with offset 3 stays
  // on row 5.
  const std::vector<Case> cases = {
      {"the ATM row", 21, 10, "atm", 0, nullptr, 10},
      {"two rows up", 21, 10, "atm", 2, nullptr, 12},
      {"two rows down", 21, 10, "atm", -2, nullptr, 8},
      {"250 acts as 200", 401, 100, "atm", 250, nullptr, 300},
      {"-250 acts as -200", 401, 300, "atm", -250, nullptr, 100},
      {"-3 from row 1 is no row", 21, 1, "atm", -3, nullptr, std::nullopt},
      {"past the last row", 21, 18, "atm", 3, nullptr, std::nullopt},
      {"a fraction counts as 0", 21, 10, "atm", 2.5, nullptr, 10},
      {"a text counts as 0", 21, 10, "atm", "2", nullptr, 10},
      {"fixed 24000 matches 24000.0", 21, 10, "fixed", 3, 24000, 5},
      {"fixed strike not in the chain", 21, 10, "fixed", 0, 24010, std::nullopt},
      {"fixed strike as a text", 21, 10, "fixed", 0, "24000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StraddleBook book(TokenForm::Text, c.rows, c.atm);
    // Two confirmations are required, and the count is seeded with one below. A found row then
    // completes the count and enters in a single pass, while a row that cannot be found shows
    // whether the old count is cleared.
    book.ticks(2);
    auto rule = book.rule();
    rule["strikeMode"] = c.mode;
    rule["atmOffset"] = c.offset;
    rule["fixedStrike"] = c.fixed;
    book.add(rule);
    book.session.confirmations[kKey].count = 1;
    book.session.confirmations[kKey].last_tick = book.clock.now();
    // Differs from the real premium of 200, so this pass counts as a new observation although the
    // clock has not moved since last_tick.
    book.session.confirmations[kKey].last_price = 1.0;
    const auto plan = book.pass();
    if (!c.row) {
      EXPECT_FALSE(plan);
      // Dropping the count matters: if it survived, the rule could later enter on one confirmation
      // in place of two.
      EXPECT_FALSE(confirmation_count(book, kKey));
      continue;
    }
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->orders.at(0).token, book.spec.ce(*c.row));
    EXPECT_EQ(plan->orders.at(1).token, book.spec.pe(*c.row));
  }
}

TEST(AutomationStraddleRules, Quantities) {
  struct Case {
    const char* name;
    json quantity;
    json mode;
    json slice;
    std::int64_t lot;
    std::optional<std::int64_t> entered;
  };
  // The quantity of the order, whole or slice, must be a positive multiple of the lot: 60 leaves
  // 10 over with a lot of 25. The slice is capped by the quantity, so 50 against 40 orders 40;
  // that case uses a lot of 20 because 40 would not fit one of 25.
  const std::vector<Case> cases = {
      {"the whole quantity", 150, nullptr, nullptr, 25, 150},
      {"one slice of 50", 150, "conditional_slices", 50, 25, 50},
      {"a slice above the quantity", 40, "conditional_slices", 50, 20, 40},
      {"slice 0 never enters", 150, "conditional_slices", 0, 25, std::nullopt},
      {"no slice never enters", 150, "conditional_slices", nullptr, 25, std::nullopt},
      {"slices ignored in another mode", 150, "all_at_once", 50, 25, 150},
      {"60 with a lot of 25", 60, nullptr, nullptr, 25, std::nullopt},
      {"quantity 0", 0, nullptr, nullptr, 25, std::nullopt},
      {"quantity as a text", "75", nullptr, nullptr, 25, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StraddleBook book;
    auto& rows = book.prices.chains[{"NIFTY", kExpiry}]["rows"];
    // Written into the finished chain row, since the spec was already turned into rows by the
    // constructor. Call and put get the same lot so that both legs pass or fail together.
    rows[book.atm]["ce_lot"] = c.lot;
    rows[book.atm]["pe_lot"] = c.lot;
    auto rule = book.rule();
    rule["quantity"] = c.quantity;
    rule["entryMode"] = c.mode;
    rule["sliceQuantity"] = c.slice;
    book.add(rule);
    const auto plan = book.pass();
    ASSERT_EQ(plan.has_value(), c.entered.has_value());
    if (!plan) continue;
    EXPECT_EQ(plan->orders.at(0).quantity, *c.entered);
    EXPECT_EQ(plan->orders.at(1).quantity, *c.entered);
  }
}

TEST(AutomationStraddleRules, Hedges) {
  struct Case {
    const char* name;
    json side;
    json hedged;
    json distance;
    void (*change)(StraddleBook&);
    const char* effect;  // "hedges", "main" or none
  };
  const auto none = [](StraddleBook&) {};
  // With the ATM row at 10, a distance of 5 puts the hedge call on row 15 and the hedge put on row
  // 5. A distance of 11 asks for rows 21 and -1, outside 0 to 20. A sold straddle whose hedges
  // cannot be ordered does not enter at all; it is not entered unhedged.
  const std::vector<Case> cases = {
      {"sold, hedged five rows out", "sell", true, 5, none, "hedges"},
      {"distance 0 does not enter", "sell", true, 0, none, nullptr},
      {"no distance does not enter", "sell", true, nullptr, none, nullptr},
      {"hedge row past the chain", "sell", true, 11, none, nullptr},
      {"hedge without a fresh price", "sell", true, 5,
       [](StraddleBook& b) {
         // After this step the old prices are 15001 ms old. The ATM premium and the spot are
         // renewed right after it, so the hedge rows are the ones left stale and the sole reason
         // for not entering.
         b.advance(15001ms);
         b.premium(b.atm, 300.0);
         b.spot("NIFTY", b.spec.strike(b.atm));
       },
       nullptr},
      {"hedge lot does not fit", "sell", true, 5,
       [](StraddleBook& b) {
         // 75 is not a multiple of 50. One unfit hedge leg is enough to hold back the whole entry,
         // even though the main legs still fit their lot of 25.
         b.prices.chains[{"NIFTY", kExpiry}]["rows"][15]["ce_lot"] = 50;
       },
       nullptr},
      {"hedging not JSON true", "sell", "true", 5, none, "main"},
      {"a bought straddle is never hedged", "buy", true, 5, none, "main"},
  };
  for (const auto form : {TokenForm::Integer, TokenForm::Text}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + form_name(form));
      StraddleBook book(form);
      auto rule = book.rule();
      rule["side"] = c.side;
      rule["autoHedgeEnabled"] = c.hedged;
      rule["autoHedgeDistance"] = c.distance;
      book.add(rule);
      c.change(book);
      const auto plan = book.pass();
      // A null effect means no plan is expected, and the check below must leave the loop before
      // c.effect is turned into a string.
      ASSERT_EQ(plan.has_value(), c.effect != nullptr);
      if (!plan) continue;
      const bool buy = c.side == "buy";
      const auto ce = book.order(book.spec.ce(10), 75, buy);
      const auto pe = book.order(book.spec.pe(10), 75, buy);
      if (std::string(c.effect) == "main") {
        EXPECT_EQ(plan->orders, (std::vector<au::Order>{ce, pe}));
        EXPECT_TRUE(plan->next.empty());
        EXPECT_TRUE(std::holds_alternative<au::Effect::EntryMain>(plan->effect.value));
        continue;
      }
      const auto hedge_ce = book.order(book.spec.ce(15), 75, true);
      const auto hedge_pe = book.order(book.spec.pe(5), 75, true);
      // Hedges are bought first and the main legs wait in next, so the short legs are not sent
      // before their cover. The flat check nevertheless spans all four instruments from the start,
      // or a position on a main leg would be noticed only after the hedges were bought.
      EXPECT_EQ(plan->orders, (std::vector<au::Order>{hedge_ce, hedge_pe}));
      EXPECT_EQ(plan->next, (std::vector<au::Order>{ce, pe}));
      EXPECT_EQ(plan->require_flat, (std::vector<au::Order>{hedge_ce, hedge_pe, ce, pe}));
      EXPECT_TRUE(plan->expected.empty());
      EXPECT_EQ(plan->effect.value, (au::Effect{au::Effect::EntryHedges{30.0, 20.0}}.value));
    }
  }
}

TEST(AutomationStraddleRules, ExchangeOfTheIndex) {
  struct Case {
    const char* index;
    const char* exchange;
  };
  // The mixed case is deliberate: the rule may spell the index in small letters while the chain is
  // stored under capitals, and the entry must still find it.
  for (const auto& c : std::vector<Case>{{"sensex", "BFO"}, {"BANKEX", "BFO"}, {"nifty", "NFO"},
                                         {"BANKNIFTY", "NFO"}}) {
    SCOPED_TRACE(c.index);
    std::string upper = c.index;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    StraddleBook book(TokenForm::Integer, 21, 10, upper);
    auto rule = book.rule();
    rule["index"] = c.index;
    book.add(rule);
    const auto plan = book.pass();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->orders.at(0).exchange, c.exchange);
    EXPECT_EQ(plan->orders.at(1).exchange, c.exchange);
  }
}

TEST(AutomationStraddleRules, ForeignPositionsOnTheInstruments) {
  struct Case {
    const char* name;
    bool hedged;
    std::size_t row;     // of the foreign short position
    bool put;            // on the put of that row, else the call
    const char* product;
    bool blocks;
  };
  // A position blocks when both its instrument and its product match an order of the entry, since
  // the broker keeps one net position per such pair. The hedge instruments count only when the
  // rule is hedged, which is why rows 15 and 5 appear with hedged set.
  const std::vector<Case> cases = {
      {"short call of the rule's product", false, 10, false, "NRML", true},
      {"short put of the rule's product", false, 10, true, "NRML", true},
      {"short call of another product", false, 10, false, "MIS", false},
      {"another row's call", false, 11, false, "NRML", false},
      {"on a hedge's call", true, 15, false, "NRML", true},
      {"on a hedge's put under another product", true, 5, true, "MIS", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StraddleBook book;
    auto rule = book.rule();
    rule["autoHedgeEnabled"] = c.hedged;
    rule["autoHedgeDistance"] = 5;
    book.add(rule);
    const std::uint32_t token = c.put ? book.spec.pe(c.row) : book.spec.ce(c.row);
    book.positions = {option_position(token, -25, "NIFTY", c.put ? "PE" : "CE", 25, c.product)};
    EXPECT_EQ(book.pass().has_value(), !c.blocks);
  }
}

TEST(AutomationStraddleRules, CycleCounts) {
  struct Case {
    const char* name;
    json counter;
    std::optional<std::uint64_t> begun;
    bool enters;
  };
  // Entry is refused once the begun cycles reach the counter. Anything but a positive whole number
  // acts as 1: with one cycle begun, 2.5 must not enter, though rounding it down to 2 would have
  // let it.
  const std::vector<Case> cases = {
      {"none begun", 1, std::nullopt, true},
      {"counter 2, two begun", 2, 2, false},
      {"counter 2, one begun", 2, 1, true},
      {"counter 0 counts as 1", 0, 1, false},
      {"no counter counts as 1", nullptr, 1, false},
      {"a fraction counts as 1", 2.5, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StraddleBook book;
    auto rule = book.rule();
    rule["counter"] = c.counter;
    book.add(rule);
    if (c.begun) book.cycles.entries[kKey] = *c.begun;
    EXPECT_EQ(book.pass().has_value(), c.enters);
  }
}

TEST(AutomationStraddleRules, ConditionAndFiredKey) {
  struct Case {
    const char* name;
    double premium;
    bool fired_after;
  };
  // Against the trigger of 150 with ">", 140 is false and 260 is true. A fired rule does not enter
  // again while its condition holds; the condition has to turn false once, and that pass removes
  // the mark without entering.
  const std::vector<Case> cases = {
      {"a false condition re-arms the rule", 140.0, false},
      {"a true condition leaves it fired", 260.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StraddleBook book;
    book.add(book.rule());
    book.session.fired.insert(kKey);
    book.premium(book.atm, c.premium);
    EXPECT_FALSE(book.pass());
    EXPECT_EQ(book.session.fired.contains(kKey), c.fired_after);
  }
}

TEST(AutomationStraddleRules, ProductOfTheOrders) {
  struct Case {
    const char* name;
    json defaults;
    bool enters;
  };
  // The product must be a JSON text. Other shapes, even a defaults value that is no object, have
  // to end in no plan and not in an exception that would stop the pass.
  const std::vector<Case> cases = {
      {"a text", {{"productType", "MIS"}}, true},
      {"a number", {{"productType", 1}}, false},
      {"missing", json::object(), false},
      {"defaults not an object", "NRML", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StraddleBook book;
    book.settings.execution["orderDefaults"] = c.defaults;
    book.add(book.rule());
    const auto plan = book.pass();
    ASSERT_EQ(plan.has_value(), c.enters);
    if (plan) {
      EXPECT_EQ(plan->orders.at(0).product, "MIS");
    }
  }
}

// An active cycle of 150 per leg entered in slices of 50 on row 7 (not the ATM row).
TEST(AutomationStraddleRules, NextSliceOfAnActiveCycle) {
  struct Case {
    const char* name;
    std::int64_t owned;
    bool stopped;
    std::optional<std::int64_t> slice;
  };
  const std::vector<Case> cases = {
      {"second slice", 50, false, 50},
      {"third slice", 100, false, 50},
      {"all entered", 150, false, std::nullopt},
      {"entry stopped", 50, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StraddleBook book;
    auto rule = book.rule();
    rule["quantity"] = 150;
    rule["entryMode"] = "conditional_slices";
    rule["sliceQuantity"] = 50;
    // The limit is already used up by the running cycle (one begun, counter 1). The slices must
    // come all the same, because they continue that cycle and begin no new one.
    rule["counter"] = 1;
    book.add(rule);
    book.cycles.entries[kKey] = 1;
    au::Cycle cycle;
    // Row 7 still costs 115 + 85 = 200, above the trigger, so the condition holds there too. The
    // slice has to go to the strikes the cycle already holds; ordering on row 10 would split the
    // straddle.
    cycle.main = {book.leg(book.spec.ce(7), c.owned, false, "CE"),
                  book.leg(book.spec.pe(7), c.owned, false, "PE")};
    cycle.total = 150;
    cycle.slice_quantity = 50;
    cycle.entry_stopped = c.stopped;
    book.cycles.active[kKey] = cycle;
    const auto plan = book.pass();
    ASSERT_EQ(plan.has_value(), c.slice.has_value());
    if (!plan) continue;
    EXPECT_EQ(plan->orders, (std::vector<au::Order>{book.order(book.spec.ce(7), *c.slice, false),
                                                    book.order(book.spec.pe(7), *c.slice, false)}));
    // The reverse of a first entry: the instruments are not flat by design, so the plan names the
    // positions the cycle should have and asks for none to be flat.
    EXPECT_EQ(plan->expected, app::automation::straddle::cycle_leg_baseline(cycle));
    EXPECT_TRUE(plan->require_flat.empty());
  }
}

TEST(AutomationStraddleRules, ActiveCycleOwnsItsPositions) {
  StraddleBook book;
  auto rule = book.rule();
  rule["quantity"] = 150;
  rule["entryMode"] = "conditional_slices";
  rule["sliceQuantity"] = 50;
  book.add(rule);
  au::Cycle cycle;
  cycle.main = {book.leg(book.spec.ce(10), 50, false, "CE"),
                book.leg(book.spec.pe(10), 50, false, "PE")};
  cycle.total = 150;
  book.cycles.active[kKey] = cycle;
  // Proves that the next slice is due with matching positions, so the missing plan further down
  // can only come from the changed position.
  ASSERT_TRUE(book.pass());
  // The user adds to the cycle's call: that position is no longer the cycle's own.
  book.positions[0].net_qty = -75;
  // Net and sold quantity move together from 50 to 75, as a real extra sale of 25 would show. The
  // leg still remembers 50, so the cycle no longer matches the broker and nothing is added to it.
  book.positions[0].sell_qty = 75;
  EXPECT_FALSE(book.pass());
}

TEST(AutomationStraddleRules, CycleExits) {
  struct Case {
    const char* name;
    bool main;            // the cycle has main legs
    bool forced;
    const char* rule;     // "enabled", "disabled" or "removed"
    double premium;       // of the main legs (entered at 200)
    const char* effect;   // "main", "hedges" or none
  };
  // For a sold straddle entered at 200, a premium of 230 is a loss of 30 and 180 a gain of 20;
  // reaching either limit exactly is enough. Hedges left alone are kept while the rule is enabled
  // and closed once it is disabled or removed. The last case works without a rule because stop and
  // target are stored in the cycle.
  const std::vector<Case> cases = {
      {"forced out: main legs first", true, true, "enabled", 200.0, "main"},
      {"forced out without main legs: hedges", false, true, "enabled", 200.0, "hedges"},
      {"hedges only, rule enabled: held", false, false, "enabled", 200.0, nullptr},
      {"hedges only, rule disabled", false, false, "disabled", 200.0, "hedges"},
      {"hedges only, rule removed", false, false, "removed", 200.0, "hedges"},
      {"stop reached", true, false, "enabled", 230.0, "main"},
      {"target reached", true, false, "enabled", 180.0, "main"},
      {"between stop and target", true, false, "enabled", 200.0, nullptr},
      {"stop reached with the rule removed", true, false, "removed", 230.0, "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StraddleBook book;
    auto rule = book.rule();
    if (std::string(c.rule) == "disabled") rule["enabled"] = false;
    if (std::string(c.rule) != "removed") book.add(rule);
    au::Cycle cycle;
    if (c.main) {
      // leg() also adds the matching broker positions, so a case without main legs has the two
      // hedge positions and no others.
      cycle.main = {book.leg(book.spec.ce(10), 75, false, "CE"),
                    book.leg(book.spec.pe(10), 75, false, "PE")};
    }
    cycle.hedges = {book.leg(book.spec.ce(15), 75, true, "CE"),
                    book.leg(book.spec.pe(5), 75, true, "PE")};
    cycle.stop = 30.0;
    cycle.target = 20.0;
    cycle.total = 75;
    // Rules out a further slice, so that a plan in this test is an exit. The rule's condition is
    // true at 200 and would otherwise compete with it.
    cycle.entry_stopped = true;
    cycle.force_exit = c.forced;
    book.cycles.active[kKey] = cycle;
    book.cycles.entries[kKey] = 1;
    book.premium(10, c.premium);
    const auto plan = book.pass();
    ASSERT_EQ(plan.has_value(), c.effect != nullptr);
    if (!plan) continue;
    EXPECT_EQ(plan->key, kKey);
    const bool main = std::string(c.effect) == "main";
    // The local cycle is still unchanged here, as the book received a copy; the exits are compared
    // with the legs as they were set up.
    const auto& legs = main ? cycle.main : cycle.hedges;
    ASSERT_EQ(plan->orders.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(plan->orders[i].token, legs[i].order.token);
      // An exit takes the opposite side of the order that opened the leg: sold main legs are
      // bought back, bought hedges are sold.
      EXPECT_NE(plan->orders[i].buy, legs[i].order.buy);
      EXPECT_TRUE(plan->orders[i].exit);
    }
    if (main) {
      EXPECT_TRUE(std::holds_alternative<au::Effect::ExitMain>(plan->effect.value));
    } else {
      EXPECT_TRUE(std::holds_alternative<au::Effect::ExitHedges>(plan->effect.value));
    }
  }
}

// A cycle forced out on row 7 and another rule ready to enter on the ATM row 10.
TEST(AutomationStraddleRules, ForcedExitComesBeforeEntries) {
  for (const bool forced : {true, false}) {
    SCOPED_TRACE(forced ? "forced" : "not forced");
    StraddleBook book;
    book.add(book.rule());
    auto other = book.rule();
    other["uniqueId"] = "s2";
    book.add(other);
    au::Cycle cycle;
    // On row 7, so that these positions do not lie on the instruments of row 10 and block the
    // entry of "s2".
    cycle.main = {book.leg(book.spec.ce(7), 75, false, "CE"),
                  book.leg(book.spec.pe(7), 75, false, "PE")};
    cycle.total = 75;
    cycle.force_exit = forced;
    // The cycle belongs to "s1" and is complete at 75 of 75. Unless it is forced out it has
    // nothing to order, and the pass goes on to "s2".
    book.cycles.active[kKey] = cycle;
    const auto plan = book.pass();
    ASSERT_TRUE(plan);
    if (forced) {
      EXPECT_EQ(plan->key, kKey);
      EXPECT_TRUE(std::holds_alternative<au::Effect::ExitMain>(plan->effect.value));
    } else {
      EXPECT_EQ(plan->key, "straddleRules:s2");
      EXPECT_TRUE(std::holds_alternative<au::Effect::EntryMain>(plan->effect.value));
    }
  }
}

TEST(AutomationStraddleRules, ExitConfirmedUnderItsOwnKey) {
  StraddleBook book;
  book.ticks(2);
  book.add(book.rule());
  au::Cycle cycle;
  cycle.main = {book.leg(book.spec.ce(10), 75, false, "CE"),
                book.leg(book.spec.pe(10), 75, false, "PE")};
  cycle.stop = 30.0;
  cycle.total = 75;
  cycle.entry_stopped = true;
  book.cycles.active[kKey] = cycle;
  // A loss of 40 against the stop of 30. The stop is thus passed on the first look, and only the
  // missing second confirmation holds the exit back.
  book.premium(10, 240.0);
  EXPECT_FALSE(book.pass());
  // The suffix keeps the count of the exit apart from that of the entry under the plain key; with
  // one shared count, confirmations gathered for an entry could trigger an exit.
  EXPECT_EQ(confirmation_count(book, std::string(kKey) + ":exit"), 1);
  book.advance(300ms);
  // A new price at a later time makes this a second observation; repeating the pass on an
  // unchanged book would not show that.
  book.premium(10, 241.0);
  const auto plan = book.pass();
  ASSERT_TRUE(plan);
  EXPECT_TRUE(std::holds_alternative<au::Effect::ExitMain>(plan->effect.value));
}

}  // namespace
