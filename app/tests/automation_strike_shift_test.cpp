// Strike shifts of short option positions over chain rows, and the choice of a rule's instrument
// among the short positions of an underlying.
#include "app/src/automation/evaluator/strike_shift.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/tests/automation_option_chain_fixtures.h"

namespace {

namespace ev = app::automation::evaluator;
using namespace automation_rules_testing;
using namespace std::chrono_literals;

// Tests two functions against the prices and clock of a Book. plan_strike_shift moves a short
// option along the chain: its plan buys the held option back and sells 75 units at the target row,
// and there is no plan when the row, price or lot size rules the move out. resolve_rule_instrument
// picks the highest-priced short position of an underlying and option type. Both reject prices
// that are too old, so the order of pricing and advancing the clock decides what a case sees.
TEST(AutomationStrikeShift, TargetRowsAndLots) {
  struct Case {
    const char* name;
    const char* type;  // the position's optionType
    // Separate from type so that the two can disagree: a call token labelled pe is looked for
    // among the puts and yields no plan.
    bool put_column;   // the position's token is a put of the chain
    bool away;
    std::uint64_t steps;
    std::int64_t net;
    // The held quantity must make whole lots of the target: 75 is three lots of 25 but one and a
    // half of 50.
    std::int64_t target_lot;  // lot of every row
    bool stale_target;        // the target option's price is too old
    std::optional<std::size_t> target;
  };
  // Five rows lie on either side: 5 + 5 = 10 and 5 - 5 = 0 are still inside, and a sixth step
  // leaves the chain.
  constexpr std::size_t kFrom = 5;
  const std::vector<Case> cases = {
      {"call away lands two rows later", "CE", false, true, 2, -75, 75, false, 7},
      {"put away lands two rows earlier", "PE", true, true, 2, -75, 75, false, 3},
      {"call closer lands earlier", "CE", false, false, 2, -75, 75, false, 3},
      {"put closer lands later", "PE", true, false, 2, -75, 75, false, 7},
      {"last row is inside", "CE", false, true, 5, -75, 75, false, 10},
      {"past the last row", "CE", false, true, 6, -75, 75, false, std::nullopt},
      {"first row is inside", "PE", true, true, 5, -75, 75, false, 0},
      {"before the first row", "PE", true, true, 6, -75, 75, false, std::nullopt},
      {"target without a fresh price", "CE", false, true, 2, -75, 75, true, std::nullopt},
      {"75 units onto lots of 50", "CE", false, true, 1, -75, 50, false, std::nullopt},
      {"75 units onto lots of 25", "CE", false, true, 1, -75, 25, false, 6},
      {"lower-case pe counts as a put", "pe", true, true, 2, -75, 75, false, 3},
      {"any other type counts as a put", "XX", true, true, 2, -75, 75, false, 3},
      {"a call token read as a put is not found", "pe", false, true, 2, -75, 75, false,
       std::nullopt},
  };
  for (const auto form : {TokenForm::Integer, TokenForm::Text}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + form_name(form));
      Book book;
      ChainSpec spec;
      spec.form = form;
      spec.ce_lot = spec.pe_lot = c.target_lot;
      add_chain(book, spec);
      price_chain(book, spec);
      const std::uint32_t token = c.put_column ? spec.pe(kFrom) : spec.ce(kFrom);
      const auto p = option_position(token, c.net, "NIFTY", c.type);
      if (c.stale_target) {
        // Ages the whole chain, then prices the held token again, so the target's old price is
        // what prevents the plan and not the held option's.
        book.advance(15001ms);
        book.price(token, 10.0);
      }
      const auto plan = ev::plan_strike_shift("priceCheckRules:r1:CE", p, c.away, c.steps,
                                              book.prices, book.clock);
      if (!c.target) {
        EXPECT_FALSE(plan);
        continue;
      }
      ASSERT_TRUE(plan);
      const std::uint32_t target = c.put_column ? spec.pe(*c.target) : spec.ce(*c.target);
      // The quantities from here on are fixed at 75 because each row holds -75; a row with another
      // net would need them derived from it.
      const au::Order close{token, "NFO", "NRML", 75, true, true};
      const au::Order reopen{target, "NFO", "NRML", 75, false, false};
      EXPECT_EQ(plan->key, "priceCheckRules:r1:CE");
      EXPECT_EQ(plan->orders, std::vector<au::Order>{close});
      // The sale is kept in next, apart from the buy in orders, and require_flat repeats it, so
      // that condition concerns the target option and not the held one.
      EXPECT_EQ(plan->next, std::vector<au::Order>{reopen});
      EXPECT_EQ(plan->require_flat, std::vector<au::Order>{reopen});
      // The held position as it stands before the shift: net -75, bought 0, sold 75.
      EXPECT_EQ(plan->expected, (std::map<std::string, au::Quantities>{
                                    {am::position_key(p), au::Quantities{-75, 0, 75}}}));
      EXPECT_TRUE(std::holds_alternative<au::Effect::Standard>(plan->effect.value));
    }
  }
}

TEST(AutomationStrikeShift, ChainAndInstrument) {
  struct Case {
    const char* name;
    nlohmann::json instrument;
    std::int64_t net;
    bool plan;
  };
  const std::vector<Case> cases = {
      {"lower-case underlying finds the chain",
       {{"underlying", "nifty"}, {"expiry", kExpiry}, {"optionType", "CE"}}, -75, true},
      {"option_type when optionType is not a text",
       {{"underlying", "NIFTY"}, {"expiry", kExpiry}, {"optionType", 1}, {"option_type", "CE"}},
       -75, true},
      {"no option type", {{"underlying", "NIFTY"}, {"expiry", kExpiry}}, -75, false},
      {"another expiry", {{"underlying", "NIFTY"}, {"expiry", "2025-02-27"}, {"optionType", "CE"}},
       -75, false},
      {"no instrument", nullptr, -75, false},
      {"not whole lots", {{"underlying", "NIFTY"}, {"expiry", kExpiry}, {"optionType", "CE"}}, -70,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Book book;
    ChainSpec spec;
    add_chain(book, spec);
    price_chain(book, spec);
    auto p = option_position(spec.ce(2), c.net, "NIFTY", "CE");
    // Replaces the instrument whole, so a row without an option type really has none. The token
    // stays the call of row 2, which one step away takes to row 3.
    p.instrument = c.instrument;
    const auto plan = ev::plan_strike_shift("k", p, true, 1, book.prices, book.clock);
    ASSERT_EQ(plan.has_value(), c.plan);
    if (plan) {
      EXPECT_EQ(plan->next.at(0).token, spec.ce(3));
    }
  }
}

TEST(AutomationStrikeShift, ResolveRuleInstrument) {
  struct Held {
    std::uint32_t token;
    std::int64_t net;
    const char* underlying;
    const char* type;
    std::optional<double> price;  // none: stale
  };
  struct Case {
    const char* name;
    std::vector<Held> held;
    const char* underlying;
    const char* type;
    std::optional<std::size_t> chosen;  // index into held
  };
  // Type matching is stricter than in plan_strike_shift: pe does not match PE here, though the
  // case of the underlying is ignored.
  const std::vector<Case> cases = {
      {"equal prices: the later",
       {{1, -30, "BANKNIFTY", "CE", 120.0}, {2, -30, "BANKNIFTY", "CE", 120.0}},
       "BANKNIFTY",
       "CE",
       1},
      {"the highest price",
       {{1, -30, "BANKNIFTY", "CE", 130.0}, {2, -30, "BANKNIFTY", "CE", 120.0}},
       "BANKNIFTY",
       "CE",
       0},
      {"lower-case underlying matches", {{1, -75, "nifty", "PE", 80.0}}, "NIFTY", "PE", 0},
      {"lower-case option type does not match", {{1, -75, "NIFTY", "pe", 80.0}}, "NIFTY", "PE",
       std::nullopt},
      {"long positions are left out",
       {{1, 75, "NIFTY", "CE", 200.0}, {2, -75, "NIFTY", "CE", 90.0}},
       "NIFTY",
       "CE",
       1},
      {"stale prices are left out",
       {{1, -75, "NIFTY", "CE", std::nullopt}, {2, -75, "NIFTY", "CE", 90.0}},
       "NIFTY",
       "CE",
       1},
      {"another underlying", {{1, -75, "FINNIFTY", "CE", 90.0}}, "NIFTY", "CE", std::nullopt},
      {"another type", {{1, -75, "NIFTY", "PE", 90.0}}, "NIFTY", "CE", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Book book;
    for (const auto& h : c.held) {
      book.positions.push_back(option_position(h.token, h.net, h.underlying, h.type));
      // 500 is above the other prices in the table, so a stale position would win if its age were
      // ignored.
      if (!h.price) book.price(h.token, 500.0);
    }
    // Must come between the two pricing loops: prices set before it become stale, and those set
    // after it are fresh.
    book.advance(15001ms);
    for (const auto& h : c.held) {
      if (h.price) book.price(h.token, *h.price);
    }
    const auto found = ev::resolve_rule_instrument(book.positions, c.underlying, c.type,
                                                   book.prices, book.clock);
    ASSERT_EQ(found.has_value(), c.chosen.has_value());
    if (!found) continue;
    // Compares addresses, since the result points into book.positions; changing that vector while
    // found is in use could leave the pointer dangling.
    EXPECT_EQ(found->position, &book.positions[*c.chosen]);
    EXPECT_EQ(found->price, *c.held[*c.chosen].price);
  }
}

// optionType holds a text, but not the wanted one, and option_type still makes the match.
TEST(AutomationStrikeShift, ResolveFallsBackToTheOtherTypeKey) {
  Book book;
  auto p = option_position(7, -75, "NIFTY", "CE");
  p.instrument["optionType"] = "XX";
  p.instrument["option_type"] = "PE";
  book.positions = {p};
  book.price(7, 42.0);
  const auto found = ev::resolve_rule_instrument(book.positions, "NIFTY", "PE", book.prices,
                                                 book.clock);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->price, 42.0);
}

}  // namespace
