// Price-check, price-action and price-difference rules within the evaluation pass: their
// conditions, directions and confirmation keys, the positions they act on, their exit and shift
// plans, and the order in which they are judged.
#include "app/src/automation/evaluator/price_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/tests/automation_option_chain_fixtures.h"

namespace {

using namespace automation_rules_testing;
using nlohmann::json;
using namespace std::chrono_literals;

// The middle of the default 11 rows, so that shifts of one or two rows in either direction stay on
// the chain.
constexpr std::size_t kRow = 5;

// A NIFTY chain, a short call and a short put of row 5, armed, one trigger tick.
struct PriceBook : Book {
  ChainSpec spec;
  am::Position call;
  am::Position put;

  explicit PriceBook(TokenForm form = TokenForm::Integer, std::size_t rows = 11) {
    spec.form = form;
    spec.rows = rows;
    add_chain(*this, spec);
    price_chain(*this, spec);
    call = option_position(spec.ce(kRow), -75, "NIFTY", "CE");
    put = option_position(spec.pe(kRow), -75, "NIFTY", "PE");
    // Entry prices are set before the positions are copied into the book. Later changes must go
    // through positions[0] for the call and positions[1] for the put, as the members call and put
    // are separate copies.
    call.entry_price = 100.0;
    put.entry_price = 100.0;
    positions = {call, put};
    arm();
    // Rules must be an object before add_rule looks up a category in it by name.
    settings.rules = json::object();
  }

  // Looking up a new category creates a null value, and push_back turns that into an array, so the
  // first rule of a category needs no setup. The rule is stored as a copy: changes to it have to
  // be made before this call.
  void add_rule(const char* category, json rule) { settings.rules[category].push_back(rule); }

  json check_rule(const char* id, json ce_trigger, json pe_trigger) const {
    // The rule mixes its forms on purpose of coverage: the call's id is a number, the put's is
    // text, and the index is in lower case although the positions say "NIFTY". A null trigger
    // switches its leg off, which is how the tests single out the call.
    return {{"enabled", true},
            {"uniqueId", id},
            {"index", "nifty"},
            {"ceTriggerValue", ce_trigger},
            {"peTriggerValue", pe_trigger},
            {"ceInstrumentId", spec.ce(kRow)},
            {"peInstrumentId", std::to_string(spec.pe(kRow))},
            {"action", "shift"},
            {"moveAwaySteps", 1}};
  }

  json action_rule(const char* id, json ce_pts, json pe_pts) const {
    // Here the id forms are the other way round, text for the call and a number for the put. The
    // shift distance stands under "steps", not under "moveAwaySteps" as in a price check.
    return {{"enabled", true},
            {"uniqueId", id},
            {"index", "NIFTY"},
            {"cePts", ce_pts},
            {"pePts", pe_pts},
            {"ceInstrumentId", std::to_string(spec.ce(kRow))},
            {"peInstrumentId", spec.pe(kRow)},
            {"action", "shift"},
            {"steps", 2}};
  }

  json diff_rule(const char* id, json trigger, json way) const {
    // No instrument ids are given: the rule names just the index, and its legs have to be found
    // among the positions.
    return {{"enabled", true},
            {"uniqueId", id},
            {"index", "NIFTY"},
            {"triggerValue", trigger},
            {"way", way}};
  }
};

TEST(AutomationPriceRules, PriceCheckCondition) {
  struct Case {
    const char* name;
    double price;
    const char* action;
    std::optional<au::Order> first;  // none: no plan
    std::optional<std::size_t> next_row;
  };
  // The trigger is exclusive: 80.0 does not fire, 80.05 does. A shift first buys back the 75 of
  // the short call and names the sale one row higher as the next step, whereas an exit has the
  // same first order and nothing after it.
  const std::vector<Case> cases = {
      {"at the trigger", 80.0, "shift", std::nullopt, std::nullopt},
      {"just above the trigger: away one row", 80.05, "shift",
       au::Order{50005, "NFO", "NRML", 75, true, true}, kRow + 1},
      {"below the trigger", 40.0, "shift", std::nullopt, std::nullopt},
      {"exit buys the leg back", 90.0, "exit", au::Order{50005, "NFO", "NRML", 75, true, true},
       std::nullopt},
  };
  // The whole table runs for both ways a chain can write its tokens, so the plans must not depend
  // on the form.
  for (const auto form : {TokenForm::Integer, TokenForm::Text}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + form_name(form));
      PriceBook book(form);
      auto rule = book.check_rule("c1", 80, nullptr);
      rule["action"] = c.action;
      book.add_rule("priceCheckRules", rule);
      book.price(book.spec.ce(kRow), c.price);
      const auto plan = book.pass();
      ASSERT_EQ(plan.has_value(), c.first.has_value());
      if (!plan) continue;
      EXPECT_EQ(plan->key, "priceCheckRules:c1:CE");
      EXPECT_EQ(plan->orders, std::vector<au::Order>{*c.first});
      // One expected entry means that just the call is held to its quantities; the put in the same
      // book does not bind the plan.
      EXPECT_EQ(plan->expected.size(), 1u);
      if (c.next_row) {
        ASSERT_EQ(plan->next.size(), 1u);
        EXPECT_EQ(plan->next[0].token, book.spec.ce(*c.next_row));
        EXPECT_FALSE(plan->next[0].buy);
      } else {
        EXPECT_TRUE(plan->next.empty());
        EXPECT_TRUE(plan->require_flat.empty());
      }
    }
  }
}

TEST(AutomationPriceRules, PriceActionDirections) {
  struct Case {
    const char* name;
    int ticks;
    std::vector<double> prices;  // one pass each
    std::optional<std::size_t> next_row;  // of the plan on the last pass; none: no plan
    std::optional<std::uint8_t> up;       // counts after the last pass
    std::optional<std::uint8_t> down;
  };
  const std::string up = "priceActionRules:a1:CE:true";
  const std::string down = "priceActionRules:a1:CE:false";
  // With an entry price of 100 and 20 points the limits are 120 and 80, both inclusive. Upward
  // moves the call two rows away, to row 7; downward brings it two rows closer, to row 3. Each
  // direction has its own count, and neither a price inside the limits nor a break the other way
  // resets it: 120, 80, 121 gives two upward counts and fires at two ticks.
  const std::vector<Case> cases = {
      {"120 breaks upward: away", 1, {120.0}, kRow + 2, 1, std::nullopt},
      {"80 breaks downward: closer", 1, {80.0}, kRow - 2, std::nullopt, 1},
      {"95 is inside", 1, {95.0}, std::nullopt, std::nullopt, std::nullopt},
      {"inside keeps both counts", 2, {120.0, 80.0, 95.0}, std::nullopt, 1, 1},
      {"directions count apart", 2, {120.0, 80.0, 121.0}, kRow + 2, 2, 1},
      {"the count survives inside ticks", 2, {79.0, 99.0, 80.0}, kRow - 2, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PriceBook book;
    book.ticks(c.ticks);
    book.add_rule("priceActionRules", book.action_rule("a1", 20, nullptr));
    std::optional<au::Plan> plan;
    for (const double price : c.prices) {
      book.advance(300ms);
      book.price(book.spec.ce(kRow), price);
      // The plan is overwritten on each pass, so the checks below see the result of the last
      // price.
      plan = book.pass();
    }
    // The counts are compared before the assertion on the plan, so they are still reported when
    // the plan is wrong.
    EXPECT_EQ(confirmation_count(book, up), c.up);
    EXPECT_EQ(confirmation_count(book, down), c.down);
    ASSERT_EQ(plan.has_value(), c.next_row.has_value());
    if (!plan) continue;
    EXPECT_EQ(plan->key, "priceActionRules:a1:CE");
    EXPECT_EQ(plan->next.at(0).token, book.spec.ce(*c.next_row));
  }
}

TEST(AutomationPriceRules, EntryPriceOfPriceAction) {
  struct Case {
    const char* name;
    double entry_price;
    double sell_avg;
    bool action_counted;
  };
  const std::vector<Case> cases = {
      {"entry price", 100.0, 0.0, true},
      {"sold average without an entry price", 0.0, 100.0, true},
      {"neither: the action leg is skipped", 0.0, 0.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PriceBook book;
    // Two ticks keep both rules from firing in the single pass. With one tick the price check
    // would return its plan first and the action rule would not be judged.
    book.ticks(2);
    book.positions[0].entry_price = c.entry_price;
    book.positions[0].sell_avg = c.sell_avg;
    book.add_rule("priceCheckRules", book.check_rule("c1", 80, nullptr));
    book.add_rule("priceActionRules", book.action_rule("a1", 20, nullptr));
    book.price(book.spec.ce(kRow), 130.0);
    EXPECT_FALSE(book.pass());
    // The price check needs no entry price, so its count serves as a control: the call was judged,
    // and a missing action count comes from the entry price alone.
    EXPECT_EQ(confirmation_count(book, "priceCheckRules:c1:CE:true"), 1);
    EXPECT_EQ(confirmation_count(book, "priceActionRules:a1:CE:true").has_value(), c.action_counted);
  }
}

TEST(AutomationPriceRules, LegPositionsThatDropTheCounts) {
  struct Case {
    const char* name;
    void (*change)(PriceBook&);
    bool dropped;
  };
  // The changed position must be armed again where its quantity or the set of positions changes,
  // so that the row tests its named condition and not an unwatched position. In the last row the
  // put gets a new price after the clock moves, which leaves the call as the stale one.
  const std::vector<Case> cases = {
      {"one position keeps counting", [](PriceBook&) {}, false},
      {"two positions on the token (other products)",
       [](PriceBook& b) {
         auto twin = b.positions[0];
         twin.product_type = "MIS";
         b.positions.push_back(twin);
         b.arm();
       },
       true},
      {"the position is not watched",
       [](PriceBook& b) { b.session.baseline.clear(); }, true},
      {"the position is long",
       [](PriceBook& b) {
         b.positions[0].net_qty = 75;
         b.arm();
       },
       true},
      {"another underlying",
       [](PriceBook& b) {
         b.positions[0].instrument["underlying"] = "BANKNIFTY";
       },
       true},
      {"no fresh price",
       [](PriceBook& b) {
         b.advance(15001ms);
         b.price(b.spec.pe(kRow), 100.0);
       },
       true},
  };
  const std::string up = "priceCheckRules:c1:CE:true";
  const std::string down = "priceCheckRules:c1:CE:false";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PriceBook book;
    // Three ticks are more than the two passes can confirm, so no plan can come up in either pass.
    book.ticks(3);
    book.add_rule("priceCheckRules", book.check_rule("c1", 80, nullptr));
    book.price(book.spec.ce(kRow), 90.0);
    EXPECT_FALSE(book.pass());
    ASSERT_EQ(confirmation_count(book, up), 1);
    // The downward count is planted by hand, to show that a leg without a usable position loses
    // the counts of both directions.
    book.session.confirmations[down].count = 1;
    c.change(book);
    EXPECT_FALSE(book.pass());
    EXPECT_EQ(confirmation_count(book, up).has_value(), !c.dropped);
    EXPECT_EQ(confirmation_count(book, down).has_value(), !c.dropped);
  }
}

TEST(AutomationPriceRules, LegsJudgedAndPassedOver) {
  struct Case {
    const char* name;
    void (*change)(PriceBook&, json& rule);
    const char* key;  // of the plan; none: no plan
  };
  // A leg that cannot produce a plan hands over to the other leg. The exit of 70, which is not a
  // multiple of the 75 lot, leads on to the put; this differs from a row exit with a refused
  // fraction, which ends the pass. "enabled" has to be a real true, as the text "true" leaves the
  // rule off.
  const std::vector<Case> cases = {
      {"the call leg first", [](PriceBook&, json&) {}, "priceCheckRules:c1:CE"},
      {"a completed call leaves the put",
       [](PriceBook&, json& r) { r["ceCompleted"] = true; }, "priceCheckRules:c1:PE"},
      {"a fired call leaves the put",
       [](PriceBook& b, json&) { b.session.fired.insert("priceCheckRules:c1:CE"); },
       "priceCheckRules:c1:PE"},
      {"exit of a call that is not whole lots leaves the put",
       [](PriceBook& b, json& r) {
         r["action"] = "exit";
         b.positions[0].net_qty = -70;
         b.positions[0].sell_qty = 70;
         b.arm();
       },
       "priceCheckRules:c1:PE"},
      {"a trigger that is not a number", [](PriceBook&, json& r) { r["ceTriggerValue"] = "80"; },
       "priceCheckRules:c1:PE"},
      {"both fired", [](PriceBook& b, json&) {
         b.session.fired.insert("priceCheckRules:c1:CE");
         b.session.fired.insert("priceCheckRules:c1:PE");
       },
       nullptr},
      {"not enabled", [](PriceBook&, json& r) { r["enabled"] = "true"; }, nullptr},
      {"no index text", [](PriceBook&, json& r) { r["index"] = 1; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PriceBook book;
    auto rule = book.check_rule("c1", 80, 80);
    // The change has to come before add_rule, which stores a copy of the rule.
    c.change(book, rule);
    book.add_rule("priceCheckRules", rule);
    // Both legs are above their trigger of 80, so the key of the plan tells which leg was taken
    // first.
    book.price(book.spec.ce(kRow), 90.0);
    book.price(book.spec.pe(kRow), 90.0);
    const auto plan = book.pass();
    ASSERT_EQ(plan.has_value(), c.key != nullptr);
    if (plan) {
      EXPECT_EQ(plan->key, c.key);
    }
  }
}

TEST(AutomationPriceRules, ShiftRows) {
  struct Case {
    json steps;
    std::size_t rows;
  };
  // Whole numbers are held between 1 and 24: 0 and -3 give 1, and 30 gives 24. A fraction, text or
  // null counts as 1; 2.5 is not cut to 2.
  const std::vector<Case> cases = {
      {0, 1}, {3, 3}, {24, 24}, {30, 24}, {2.5, 1}, {-3, 1}, {"5", 1}, {nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps.dump());
    // The longest shift ends at row 5 + 24 = 29, beyond the default 11 rows, hence the chain of
    // 40.
    PriceBook book(TokenForm::Text, 40);
    auto rule = book.check_rule("c1", 80, nullptr);
    rule["moveAwaySteps"] = c.steps;
    book.add_rule("priceCheckRules", rule);
    book.price(book.spec.ce(kRow), 90.0);
    const auto plan = book.pass();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->next.at(0).token, book.spec.ce(kRow + c.rows));
  }
}

TEST(AutomationPriceRules, PriceDifference) {
  struct Case {
    const char* name;
    double ce;
    double pe;
    json trigger;
    json way;
    // A function and not a token, because the expected token is read from the chain built for the
    // case at hand.
    std::optional<std::uint32_t> (*target)(const ChainSpec&);  // none: no plan
  };
  // The difference must exceed the trigger: 150 against 100 is 50 and passes 40, 150 against 110
  // is exactly 40 and does not. A trigger of 0 turns the rule off. Rows run opposite ways for the
  // two sides: away is a higher row for the call and a lower one for the put, so the cheaper put
  // moves closer by going up to row 6.
  const std::vector<Case> cases = {
      {"move_away: the dearer call away", 150.0, 100.0, 40, "move_away",
       [](const ChainSpec& s) -> std::optional<std::uint32_t> { return s.ce(kRow + 1); }},
      {"another way: the cheaper put closer", 150.0, 100.0, 40, "move_closer",
       [](const ChainSpec& s) -> std::optional<std::uint32_t> { return s.pe(kRow + 1); }},
      {"no way: the cheaper put closer", 150.0, 100.0, 40, nullptr,
       [](const ChainSpec& s) -> std::optional<std::uint32_t> { return s.pe(kRow + 1); }},
      {"move_away: the dearer put away", 100.0, 150.0, 40, "move_away",
       [](const ChainSpec& s) -> std::optional<std::uint32_t> { return s.pe(kRow - 1); }},
      {"difference at the trigger", 150.0, 110.0, 40, "move_away",
       [](const ChainSpec&) -> std::optional<std::uint32_t> { return std::nullopt; }},
      {"no trigger", 150.0, 100.0, 0, "move_away",
       [](const ChainSpec&) -> std::optional<std::uint32_t> { return std::nullopt; }},
  };
  for (const auto form : {TokenForm::Integer, TokenForm::Text}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + form_name(form));
      PriceBook book(form);
      book.add_rule("priceDiffRules", book.diff_rule("d1", c.trigger, c.way));
      book.price(book.spec.ce(kRow), c.ce);
      book.price(book.spec.pe(kRow), c.pe);
      const auto plan = book.pass();
      const auto target = c.target(book.spec);
      ASSERT_EQ(plan.has_value(), target.has_value());
      if (!plan) continue;
      EXPECT_EQ(plan->key, "priceDiffRules:d1");
      EXPECT_EQ(plan->next.at(0).token, *target);
    }
  }
}

// With equal prices the rule chooses the put for "move_away" and the call otherwise; a chosen
// position whose token is held twice drops the rule's count.
TEST(AutomationPriceRules, PriceDifferenceChoiceOnEqualPrices) {
  struct Case {
    const char* name;
    json way;
    bool twin_put;  // else a twin call
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"move_away chooses the put", "move_away", true, true},
      {"move_away leaves the call", "move_away", false, false},
      {"closer chooses the call", "closer", false, true},
      {"closer leaves the put", "closer", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PriceBook book;
    book.ticks(2);
    book.add_rule("priceDiffRules", book.diff_rule("d1", 40, c.way));
    // The first pass has a difference of 50 and sets the count to 1; with two ticks required it
    // does not fire yet.
    book.price(book.spec.ce(kRow), 150.0);
    book.price(book.spec.pe(kRow), 100.0);
    EXPECT_FALSE(book.pass());
    ASSERT_EQ(confirmation_count(book, "priceDiffRules:d1"), 1);
    // The twin differs in its product type but shares the token, which makes the position for that
    // token ambiguous.
    auto twin = book.positions[c.twin_put ? 1 : 0];
    twin.product_type = "MIS";
    book.positions.push_back(twin);
    // Arming again must leave the counts alone, since two of the rows expect the count to survive.
    book.arm();
    // At equal prices the difference is 0, so this pass cannot raise the count. What remains
    // visible is whether the chosen leg was the doubled one.
    book.price(book.spec.ce(kRow), 120.0);
    book.price(book.spec.pe(kRow), 120.0);
    EXPECT_FALSE(book.pass());
    EXPECT_EQ(confirmation_count(book, "priceDiffRules:d1").has_value(), !c.dropped);
  }
}

TEST(AutomationPriceRules, CategoryOrder) {
  struct Case {
    const char* name;
    bool check;
    bool action;
    bool diff;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"check first", true, true, true, "priceCheckRules:c1:CE"},
      {"then action", false, true, true, "priceActionRules:a1:CE"},
      {"then difference", false, false, true, "priceDiffRules:d1"},
      {"none", false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PriceBook book;
    // Listed against the judging order, so that only the order of the categories decides.
    if (c.diff) book.add_rule("priceDiffRules", book.diff_rule("d1", 10, "move_away"));
    if (c.action) book.add_rule("priceActionRules", book.action_rule("a1", 20, nullptr));
    if (c.check) book.add_rule("priceCheckRules", book.check_rule("c1", 80, nullptr));
    // These prices meet all three conditions at once: 150 is above the check's 80, beyond the
    // action's 120, and 50 over the put where 10 is enough. The key therefore depends on which
    // category is judged first.
    book.price(book.spec.ce(kRow), 150.0);
    book.price(book.spec.pe(kRow), 100.0);
    const auto plan = book.pass();
    ASSERT_EQ(plan.has_value(), c.key != nullptr);
    if (plan) {
      EXPECT_EQ(plan->key, c.key);
    }
  }
}

TEST(AutomationPriceRules, RulesThatAreNotAnObject) {
  PriceBook book;
  // The same rule fires at this price when it is listed under its category. In an array it cannot
  // be looked up by category name, and the pass must then find no rules and not throw.
  book.settings.rules = json::array({book.check_rule("c1", 80, nullptr)});
  book.price(book.spec.ce(kRow), 150.0);
  EXPECT_FALSE(book.pass());
}

}  // namespace
