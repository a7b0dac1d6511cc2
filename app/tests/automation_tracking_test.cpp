// The tracking of finished submissions over tables of journals, Kite-keyed order books and broker
// positions, prices on the manual clock: which protection a filled exit clears, how a shift goes
// on or stops, how a price rule re-arms or switches off, that straddle stages are the cycle
// logic's, and how the armed session's baseline follows the positions afterwards.
#include "app/src/automation/tracking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/src/automation/straddle/cycle.h"
#include "app/tests/automation_rules_fixtures.h"

namespace {

namespace au = app::automation;
namespace am = app::automation::model;
using automation_rules_testing::Book;
using automation_rules_testing::kExpiry;
using automation_rules_testing::position;
using nlohmann::json;
using namespace std::chrono_literals;

// `p` with other quantities, its key unchanged.
am::Position moved(am::Position p, std::int64_t net, std::int64_t bought, std::int64_t sold) {
  // The three values are taken as given and not checked against each other. The row exit test, for
  // example, uses net 0 with 75 bought and 150 sold.
  p.net_qty = net;
  p.buy_qty = bought;
  p.sell_qty = sold;
  return p;
}

// A short NIFTY option of `type` described as the broker's instrument master does.
am::Position short_option(std::uint32_t token, const char* type, std::int64_t net = -75) {
  // The type ends the trading symbol as well, so token 500 with CE gives NIFTY25JAN500CE. A
  // positive net makes the same option long, which one test uses.
  am::Position p = position(token, net);
  p.trading_symbol = "NIFTY25JAN" + std::to_string(token) + type;
  p.instrument = {{"underlying", "NIFTY"}, {"optionType", type}, {"expiry", kExpiry}};
  // Just the even tokens get a strike, for example 24508 for token 508. The odd ones let a test
  // see what is stored when the instrument has none.
  if (token % 2 == 0) p.instrument["strike"] = 24000 + token;
  return p;
}

// The order closing `p` whole.
au::Order exit_of(const am::Position& p) {
  // A short position is closed by buying: net -75 gives a buy of 75, net 150 a sell of 150. The
  // last member marks the order as an exit.
  return {p.exchange_instrument_id,
          p.exchange_segment,
          p.product_type,
          p.net_qty < 0 ? -p.net_qty : p.net_qty,
          p.net_qty < 0,
          true};
}

// Fills in the key and the orders of both stages; expected, require_flat and effect stay at their
// defaults for a test to set.
au::Plan plan(std::string key, std::vector<au::Order> orders, std::vector<au::Order> next = {}) {
  au::Plan p;
  p.key = std::move(key);
  p.orders = std::move(orders);
  p.next = std::move(next);
  return p;
}

// The finished submission of `p`, its broker orders filling `fills[i]` units at 100.
au::Submission finished(const au::Plan& p, const std::vector<std::int64_t>& fills,
                        std::vector<json>& book) {
  // The book is an output here. It receives the broker orders behind the submission, so this
  // helper has to run before the same book is handed to tracking.
  std::vector<automation_rules_testing::OrderFill> at_100;
  for (const std::int64_t units : fills) at_100.push_back({units, 100.0});
  return automation_rules_testing::finished_submission(p, at_100, false, book);
}

// A journal holding `s` as its pending submission and a stale continuation, both of which go.
au::Journal journal_with(const au::Submission& s, au::Settings settings = {}) {
  // The queued plan belongs to no test's subject. It is there so that a test can see it dropped
  // after success, or kept after an error.
  au::Journal j;
  j.settings = std::move(settings);
  j.pending = s;
  j.queued = plan("accountSL", {});
  return j;
}

// Comparing whole journals as text catches a change in any member the text holds, including ones a
// test does not think to name.
std::string text(const au::Journal& j) {
  return au::journal_text(j);
}

// The value is true in the cases below where a rule re-armed itself and false in the other
// successful ones; the error is the text of a tracking that could not finish. The journal is the
// changed copy.
struct Tracked {
  std::expected<bool, std::string> result;
  au::Journal journal;
};

Tracked track(const au::Journal& before, const std::vector<json>& book,
              const std::vector<am::Position>& positions, const Book& prices) {
  // Tracking works on a copy so that the caller can compare with the original. The submission is
  // passed from the original too: a successful tracking resets the copy's pending member, and a
  // reference into that would dangle halfway through.
  au::Journal j = before;
  auto result =
      au::track_submissions(j, *before.pending, book, positions, prices.prices, prices.clock);
  return {std::move(result), std::move(j)};
}

// What a successful tracking leaves: `before` without its pending submission and continuation.
au::Journal settled(au::Journal before) {
  // Other changes a test expects are added on top of this, so the comparison also shows that
  // nothing else moved.
  before.pending.reset();
  before.queued.reset();
  return before;
}

// A filled stop clears the row's stop and trailing, a filled target clears the target, and a fill
// that leaves the position flat clears all three. Without a fill nothing is cleared, not even on a
// flat position.
TEST(Tracking, AFilledRowExitClearsItsProtection) {
  const am::Position source = position(41422, -150);
  const std::string k = am::position_key(source);
  // A second row with the same kinds of entries, which must survive every case.
  const std::string other = "NFO:7:NRML:OTHER";
  au::Settings settings;
  settings.rows.rowSls = {{k, 120.0}, {other, 50.0}};
  settings.rows.rowTargets = {{k, 40.0}, {other, 10.0}};
  settings.rows.rowTrailingConfigs = {{k, au::Trailing{.enabled = true, .baseSL = 120.0}},
                                      {other, au::Trailing{}}};
  settings.rows.rowSlExitFractions = {{k, 0.5}};
  settings.rows.rowTargetExitFractions = {{k, 0.25}};

  // The three flags say which of the row's entries are still there afterwards, not which ones were
  // cleared.
  struct Case {
    const char* name;
    const char* kind;
    std::int64_t filled;  // of the exit of 75
    std::int64_t net_after;
    bool sl, target, trailing;  // the row's entries left
  };
  // The partial target traces as follows: 25 of the 75 filled, so the position goes from -150 to
  // -125, and the target is cleared although 50 units did not fill. Any fill counts, whole or not.
  const Case cases[] = {
      {"a stop on a position left open", "SL", 75, -75, false, true, false},
      {"a target on a position left open", "TP", 75, -75, true, false, true},
      {"a stop that made the position flat", "SL", 75, 0, false, false, false},
      {"a target that made the position flat", "TP", 75, 0, false, false, false},
      {"a target filled in part", "TP", 25, -125, true, false, true},
      {"a stop that filled nothing", "SL", 0, -150, true, true, true},
      {"nothing filled on a flat position", "SL", 0, 0, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    au::Order exit = exit_of(source);
    // Half of the 150 held, so that a full fill can leave the position open.
    exit.quantity = 75;
    std::vector<json> book;
    // The key names the row and the kind of exit; those decide which entries tracking looks at.
    const auto s = finished(plan("row:" + k + ":" + c.kind, {exit}), {c.filled}, book);
    // No prices are set: clearing protection does not need any.
    const Book prices;
    const auto after =
        track(journal_with(s, settings), book, {moved(source, c.net_after, c.filled, 150)}, prices);
    ASSERT_TRUE(after.result.has_value()) << after.result.error();
    EXPECT_FALSE(*after.result);
    const au::Protection& rows = after.journal.settings.rows;
    EXPECT_EQ(rows.rowSls.contains(k), c.sl);
    EXPECT_EQ(rows.rowTargets.contains(k), c.target);
    EXPECT_EQ(rows.rowTrailingConfigs.contains(k), c.trailing);
    // The exit fractions stay in each case, even when the stop or target they belong to is
    // cleared.
    EXPECT_EQ(rows.rowSlExitFractions, settings.rows.rowSlExitFractions);
    EXPECT_EQ(rows.rowTargetExitFractions, settings.rows.rowTargetExitFractions);
    EXPECT_TRUE(rows.rowSls.contains(other) && rows.rowTargets.contains(other) &&
                rows.rowTrailingConfigs.contains(other));
    EXPECT_FALSE(after.journal.pending.has_value());
    EXPECT_FALSE(after.journal.queued.has_value());
  }
}

TEST(Tracking, AFilledAccountLimitIsClearedWithItsPartnerOnceNothingDerivativeIsOpen) {
  // Two pairs of limits and one member that is not a limit. The pair that did not fire and the
  // index have to come through unchanged.
  const json global = {{"accountSL", -5000.0},
                       {"accountTarget", 8000.0},
                       {"atmStraddleSL", 300.0},
                       {"atmStraddleTarget", 150.0},
                       {"index", "NIFTY"}};
  const am::Position option = position(41422, -75);
  struct Case {
    const char* name;
    const char* key;
    std::vector<am::Position> after;
    std::vector<std::string> cleared;  // the members that became null
  };
  // The limit that filled is cleared each time. Its partner goes too once no derivative position
  // is left: the NSE position in the second case does not hold it back, while the BFO one in the
  // last case does. An empty position list counts as flat.
  const std::vector<Case> cases = {
      {"a derivative position stays open",
       "accountSL",
       {moved(option, -75, 0, 150)},
       {"accountSL"}},
      {"only an equity position stays open",
       "accountSL",
       {moved(option, 0, 75, 75), position(9, 10, 1, "NSE")},
       {"accountSL", "accountTarget"}},
      {"a target, everything flat",
       "accountTarget",
       {moved(option, 0, 75, 75)},
       {"accountTarget", "accountSL"}},
      {"the straddle target with no position left",
       "atmStraddleTarget",
       {},
       {"atmStraddleTarget", "atmStraddleSL"}},
      {"the straddle stop beside a BFO position",
       "atmStraddleSL",
       {position(8, -20, 20, "BFO")},
       {"atmStraddleSL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    au::Settings settings;
    settings.global = global;
    std::vector<json> book;
    // The same fill of 75 serves every case, so the differences come from the key and the
    // positions afterwards.
    const auto s = finished(plan(c.key, {exit_of(option)}), {75}, book);
    const auto before = journal_with(s, settings);
    const Book prices;
    const auto after = track(before, book, c.after, prices);
    ASSERT_TRUE(after.result.has_value()) << after.result.error();
    EXPECT_FALSE(*after.result);
    au::Journal expected = settled(before);
    // A cleared limit stays in the settings as null. Removing the member instead would give
    // another journal text and fail the comparison.
    for (const auto& member : c.cleared) expected.settings.global[member] = nullptr;
    EXPECT_EQ(text(after.journal), text(expected));
  }
}

// A shift has two stages, closing one option and then opening another. The second may follow just
// when the first is complete both in the order book and in the positions.
TEST(Tracking, AShiftGoesOnOnlyOnceItsSourceFilledWholeAndIsFlat) {
  const am::Position source = short_option(500, "CE");
  const au::Order close = exit_of(source);
  const au::Order open{502, "NFO", "NRML", 75, false, false};
  au::Plan shift = plan("priceActionRules:a1:CE", {close}, {open});
  // The quantities the source had when the shift was planned, in the order net, bought, sold.
  shift.expected = {{am::position_key(source), {-75, 0, 75}}};
  shift.require_flat = {open};

  // What should be queued: the second stage moves up into orders, nothing follows it, and the
  // source joins the list of instruments that must be flat, ahead of the one to be opened. The
  // expected quantities are dropped because they describe the source before it was closed.
  au::Plan continuation = shift;
  continuation.orders = {open};
  continuation.next = {};
  continuation.require_flat = {close, open};
  continuation.expected = {};

  // The rule and the source's stop are here to show that neither changes, although the key names
  // that rule and the exit filled.
  au::Settings settings;
  settings.rules = {{"priceActionRules",
                     {{{"uniqueId", "a1"}, {"enabled", true}, {"cePts", 10}, {"index", "NIFTY"}}}}};
  settings.rows.rowSls = {{am::position_key(source), 120.0}};

  struct Case {
    const char* name;
    std::int64_t filled;
    std::int64_t net_after;
    std::optional<std::string> error;  // the journal stays as it was
    bool queued;
  };
  // The second and third cases are errors because going on could leave both the old and the new
  // position open. With nothing filled there is no exposure to settle, so the submission simply
  // ends and the second stage is dropped.
  const Case cases[] = {
      {"filled whole, source flat", 75, 0, std::nullopt, true},
      {"filled whole, the broker still shows the source", 75, -75,
       "Waiting for the source position to close", false},
      {"filled in part", 25, -50,
       "A shift only partially filled; review the remaining source exposure", false},
      {"nothing filled", 0, -75, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> book;
    const auto before = journal_with(finished(shift, {c.filled}, book), settings);
    const Book prices;
    // Bought follows the fill and sold stays 75; net is given separately so that the broker can
    // lag behind its own order book, as in the second case.
    const auto after = track(before, book, {moved(source, c.net_after, c.filled, 75)}, prices);
    if (c.error) {
      ASSERT_FALSE(after.result.has_value());
      EXPECT_EQ(after.result.error(), *c.error);
      // An error leaves the pending submission and even the stale queued plan in place, so
      // tracking can be repeated later from the same state.
      EXPECT_EQ(text(after.journal), text(before));
      continue;
    }
    ASSERT_TRUE(after.result.has_value()) << after.result.error();
    EXPECT_FALSE(*after.result);
    // A shift clears no protection and re-arms no rule; only its continuation is queued.
    au::Journal expected = settled(before);
    if (c.queued) expected.queued = continuation;
    EXPECT_EQ(text(after.journal), text(expected));
  }
}

// A price-check rule of NIFTY updating itself by percentage, with triggers on both legs.
json check_rule(json fields = json::object()) {
  // Both legs are armed at the start, CE at 120 and PE at 80. The given fields replace members of
  // the same name, and a null among them is stored as null, not removed.
  json r = {{"uniqueId", "c1"},
            {"enabled", true},
            {"isAutoEnabled", true},
            {"autoUpdateMode", "percentage"},
            {"autoEnabledPercentage", 50},
            {"index", "NIFTY"},
            {"ceInstrumentId", 500},
            {"ceTradingSymbol", "NIFTY25JAN500CE"},
            {"ceTriggerValue", 120.0},
            {"peInstrumentId", 501},
            {"peTriggerValue", 80.0}};
  r.update(fields);
  return r;
}

// The three price rule lists with `rule` first in `category`, and after it, and alone in the
// other lists, a rule with the same id that tracking never touches.
au::Settings with_rules(const char* category, const json& rule) {
  // The decoy shares the rule's id, so a search that ignored the category, or that went on after
  // the first match, would change it and show up in the comparison.
  const json decoy = {{"uniqueId", rule["uniqueId"]}, {"enabled", true}, {"cePts", 1}};
  au::Settings s;
  for (const char* list : {"priceCheckRules", "priceActionRules", "priceDiffRules"}) {
    // The single decoy is wrapped with json::array on purpose, because braces around one JSON
    // value may be taken as a copy of it and not as a list.
    s.rules[list] = std::string(list) == category ? json{rule, decoy} : json::array({decoy});
  }
  return s;
}

// Tracks the full fill of a one-order plan under `key` on `settings`; `positions` after it.
Tracked track_rule(const std::string& key, const au::Settings& settings,
                   const std::vector<am::Position>& positions, const Book& prices) {
  // The plan exits this CE whatever the key says. The key alone links the fill to a rule, and the
  // caller decides through the positions whether the option still appears as held.
  const am::Position fired = short_option(500, "CE");
  std::vector<json> book;
  const auto s = finished(plan(key, {exit_of(fired)}), {75}, book);
  return track(journal_with(s, settings), book, positions, prices);
}

// A rule that updates itself looks for a short option of the fired leg's type to arm on. When
// there is none, the leg is marked completed and the rule stays enabled just while the other leg
// can still fire.
TEST(Tracking, ACheckLegWithNoShortOptionLeftIsDoneAndTheRuleStaysOnOnlyForTheOtherLeg) {
  struct Case {
    const char* name;
    json fields;
    bool enabled;
  };
  // The other leg counts as armed when its trigger is a number above 0 and its completed flag is
  // not the boolean true. The text "true" is no flag, so that rule stays on; the text "80" is no
  // trigger, so that rule goes off.
  const std::vector<Case> cases = {
      {"the PE leg still has a trigger", json::object(), true},
      {"the PE leg is done", {{"peCompleted", true}}, false},
      {"a completed flag written as text does not count", {{"peCompleted", "true"}}, true},
      {"the PE trigger is 0", {{"peTriggerValue", 0}}, false},
      {"the PE trigger is negative", {{"peTriggerValue", -3.5}}, false},
      {"the PE trigger is text", {{"peTriggerValue", "80"}}, false},
      {"the PE trigger is absent", {{"peTriggerValue", nullptr}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Book b;
    // A short PE and a long CE of NIFTY, both priced: neither is a short CE.
    am::Position pe = short_option(501, "PE");
    // Wrong side rather than wrong type: a long CE next to a short PE shows that both have to
    // match. They are priced, so a missing price cannot be the reason they are passed over.
    am::Position long_ce = short_option(504, "CE", 75);
    b.price(501, 90.0);
    b.price(504, 70.0);
    const json rule = check_rule(c.fields);
    const auto settings = with_rules("priceCheckRules", rule);
    const auto after = track_rule("priceCheckRules:c1:CE", settings,
                                  {moved(short_option(500, "CE"), 0, 75, 75), pe, long_ce}, b);
    ASSERT_TRUE(after.result.has_value()) << after.result.error();
    EXPECT_FALSE(*after.result);
    // The CE trigger of 120 and its instrument stay as they were; the completed flag and the
    // enabled switch are the only members written.
    json expected = rule;
    expected["ceCompleted"] = true;
    expected["enabled"] = c.enabled;
    EXPECT_EQ(after.journal.settings.rules, with_rules("priceCheckRules", expected).rules);
  }
}

// The leg takes over the dearest short option of its type, and in percentage mode its trigger
// becomes the price plus the percentage, rounded to two decimals.
TEST(Tracking, ACheckLegReArmsOnTheShortOptionHeldNow) {
  struct Case {
    const char* name;
    const char* leg;
    json fields;
    double price;
    json trigger;  // the leg's trigger afterwards
  };
  // Doubling the largest double overflows to infinity, which JSON cannot hold as a number, hence
  // the null trigger expected for it.
  const double huge = std::numeric_limits<double>::max();
  // Worked through: 10.25 plus 50 percent is 15.375, stored as 15.38. The percentage is held
  // between 0 and 100, so -20 leaves 10.125, stored as 10.13, and 150 doubles 2.0625 to 4.125,
  // stored as 4.13. These prices are exact in binary, so the halves are true halves and test the
  // rounding itself. In fixed mode, or without a mode, the old 120 stays.
  const std::vector<Case> cases = {
      {"50 percent above the price", "CE", json::object(), 10.25, 15.38},
      {"a half hundredth goes away from zero", "CE", {{"autoEnabledPercentage", 0}}, 10.125, 10.13},
      {"a negative percentage acts as 0", "CE", {{"autoEnabledPercentage", -20}}, 10.125, 10.13},
      {"150 percent acts as 100", "CE", {{"autoEnabledPercentage", 150}}, 2.0625, 4.13},
      {"a percentage written as text acts as 0", "CE", {{"autoEnabledPercentage", "50"}}, 8.0, 8.0},
      {"fixed mode keeps the trigger", "CE", {{"autoUpdateMode", "fixed"}}, 10.0, 120.0},
      {"no mode keeps the trigger", "CE", {{"autoUpdateMode", nullptr}}, 10.0, 120.0},
      {"a trigger beyond any double is stored as null",
       "CE",
       {{"autoEnabledPercentage", 100}},
       huge,
       nullptr},
      {"the PE leg", "PE", json::object(), 60.0, 90.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Book b;
    const std::string leg = c.leg;
    const std::string prefix = leg == "CE" ? "ce" : "pe";
    // Two short options of the leg's type: the dearer one is taken.
    const am::Position cheap = short_option(leg == "CE" ? 506 : 507, c.leg);
    // Even tokens for CE and odd ones for PE, so the two legs also cover an instrument with a
    // strike and one without.
    const am::Position held = short_option(leg == "CE" ? 508 : 509, c.leg);
    // Half the price of the other option, and listed first in the positions, so taking the first
    // match would pick the wrong one.
    b.price(cheap.exchange_instrument_id, c.price / 2);
    b.price(held.exchange_instrument_id, c.price);
    const json rule = check_rule(c.fields);
    // The exited option is still listed at net 0. It is of the CE type too, but being flat it must
    // not be chosen again.
    const auto after = track_rule("priceCheckRules:c1:" + leg, with_rules("priceCheckRules", rule),
                                  {moved(short_option(500, "CE"), 0, 75, 75), cheap, held}, b);
    ASSERT_TRUE(after.result.has_value()) << after.result.error();
    // The caller learns from this value that a rule re-armed and may fire again.
    EXPECT_TRUE(*after.result);
    json expected = rule;
    // The instrument's details are replaced together with the trigger, also in fixed mode, so the
    // rule does not go on pointing at the option just closed.
    expected[prefix + "InstrumentId"] = held.exchange_instrument_id;
    expected[prefix + "TradingSymbol"] = held.trading_symbol;
    // The even tokens carry a strike, the odd ones none.
    expected[prefix + "Strike"] = leg == "CE" ? json(24508) : json(nullptr);
    expected[prefix + "Expiry"] = kExpiry;
    expected[prefix + "TriggerValue"] = c.trigger;
    expected["enabled"] = true;
    EXPECT_EQ(after.journal.settings.rules, with_rules("priceCheckRules", expected).rules);
    // Checked on its own because the library finds 508 and 508.0 equal, so the comparison above
    // would accept an id stored as a floating-point number.
    EXPECT_TRUE(after.journal.settings.rules["priceCheckRules"][0][prefix + "InstrumentId"]
                    .is_number_integer());
  }
}

// This rule has one trigger for both legs together, a percentage of the CE and PE premiums added
// up. The index is written in lower case here and the positions say NIFTY, so the match must
// ignore case.
TEST(Tracking, ADifferenceRuleReArmsOnTheCombinedPremium) {
  const json rule = {{"uniqueId", "d1"},
                     {"enabled", true},
                     {"isAutoEnabled", true},
                     {"autoUpdateMode", "percentage"},
                     {"autoEnabledPercentage", 40},
                     {"index", "nifty"},
                     {"triggerValue", 5.0}};
  struct Case {
    const char* name;
    json fields;
    bool pe_priced;
    std::chrono::seconds later;  // since the prices were received
    json trigger;
    bool rearmed;
  };
  // The premiums are 100.5 and 99.25, together 199.75, and 40 percent of that is 79.9. Prices are
  // usable up to an age of 15 seconds; at 16 they count as missing. Without both prices the rule
  // is switched off and keeps its old trigger of 5.
  const std::vector<Case> cases = {
      {"40 percent of both premiums", json::object(), true, 0s, 79.9, true},
      {"a price 15 s old is still fresh", json::object(), true, 15s, 79.9, true},
      {"fixed mode keeps the trigger", {{"autoUpdateMode", "fixed"}}, true, 0s, 5.0, true},
      {"no PE price", json::object(), false, 0s, 5.0, false},
      {"prices gone stale", json::object(), true, 16s, 5.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Book b;
    b.price(500, 100.5);
    if (c.pe_priced) b.price(501, 99.25);
    // The clock moves after the prices were set, which is what makes them old.
    b.advance(c.later);
    json r = rule;
    r.update(c.fields);
    const auto after = track_rule("priceDiffRules:d1", with_rules("priceDiffRules", r),
                                  {short_option(500, "CE"), short_option(501, "PE")}, b);
    ASSERT_TRUE(after.result.has_value()) << after.result.error();
    EXPECT_EQ(*after.result, c.rearmed);
    json expected = r;
    expected["triggerValue"] = c.trigger;
    // Re-armed and enabled go together: a rule that could not be re-armed must not stay on with an
    // outdated trigger.
    expected["enabled"] = c.rearmed;
    EXPECT_EQ(after.journal.settings.rules, with_rules("priceDiffRules", expected).rules);
  }
}

// Covers the paths that end without re-arming: a leg marked done, a rule switched off, or a key
// that leads to no enabled rule and changes nothing.
TEST(Tracking, RulesThatDoNotUpdateThemselvesMarkTheLegDoneOrSwitchOff) {
  struct Case {
    const char* name;
    const char* category;
    const char* key;
    json rule;
    // An empty object here means the rule must come out exactly as it went in.
    json changes;  // merged into the rule for what tracking leaves
  };
  // Each category arms its legs through its own members. In the third case peTriggerValue does not
  // arm a leg of an action rule, which looks at pePts, so the rule goes off. Automatic update and
  // enabled both have to be the boolean true: as text, the first leaves a check rule without
  // update and the second leaves the rule untouched. A check key without a leg switches the rule
  // off, whether it updates itself or not.
  const std::vector<Case> cases = {
      {"an action leg with the other leg armed",
       "priceActionRules",
       "priceActionRules:a1:CE",
       {{"uniqueId", "a1"}, {"enabled", true}, {"cePts", 10}, {"pePts", 12.5}},
       {{"ceCompleted", true}}},
      {"an action leg whose other leg is done",
       "priceActionRules",
       "priceActionRules:a1:PE",
       {{"uniqueId", "a1"}, {"enabled", true}, {"cePts", 10}, {"ceCompleted", true}, {"pePts", 4}},
       {{"peCompleted", true}, {"enabled", false}}},
      {"an action rule ignores its automatic update",
       "priceActionRules",
       "priceActionRules:a1:CE",
       {{"uniqueId", "a1"},
        {"enabled", true},
        {"isAutoEnabled", true},
        {"cePts", 10},
        {"peTriggerValue", 50}},
       {{"ceCompleted", true}, {"enabled", false}}},
      {"a check leg without automatic update",
       "priceCheckRules",
       "priceCheckRules:c1:CE",
       {{"uniqueId", "c1"}, {"enabled", true}, {"isAutoEnabled", "true"}, {"peTriggerValue", 50}},
       {{"ceCompleted", true}}},
      {"a check rule without a leg",
       "priceCheckRules",
       "priceCheckRules:c1",
       {{"uniqueId", "c1"}, {"enabled", true}, {"peTriggerValue", 50}},
       {{"enabled", false}}},
      {"a check rule updating itself, without a leg",
       "priceCheckRules",
       "priceCheckRules:c1",
       {{"uniqueId", "c1"},
        {"enabled", true},
        {"isAutoEnabled", true},
        {"peTriggerValue", 50},
        {"peCompleted", true}},
       {{"enabled", false}}},
      {"a difference rule without automatic update",
       "priceDiffRules",
       "priceDiffRules:d1",
       {{"uniqueId", "d1"}, {"enabled", true}, {"triggerValue", 5}},
       {{"enabled", false}}},
      {"a rule enabled only as text",
       "priceActionRules",
       "priceActionRules:a1:CE",
       {{"uniqueId", "a1"}, {"enabled", "true"}, {"cePts", 10}},
       json::object()},
      {"another rule's id",
       "priceActionRules",
       "priceActionRules:zz:CE",
       {{"uniqueId", "a1"}, {"enabled", true}, {"cePts", 10}},
       json::object()},
      {"a key of no price rule",
       "priceActionRules",
       "straddleRulesX:a1:CE",
       {{"uniqueId", "a1"}, {"enabled", true}, {"cePts", 10}},
       json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Book b;
    // With a price and a matching short CE at hand, a rule that wrongly tried to re-arm would
    // succeed and be seen here.
    b.price(506, 40.0);
    const auto settings = with_rules(c.category, c.rule);
    // A priced short CE of NIFTY, which only an updating check rule with a leg would take.
    const auto after = track_rule(c.key, settings, {short_option(506, "CE")}, b);
    ASSERT_TRUE(after.result.has_value()) << after.result.error();
    EXPECT_FALSE(*after.result);
    // Member by member, so a change such as enabled going to false replaces the old value.
    json changed = c.rule;
    changed.update(c.changes);
    EXPECT_EQ(after.journal.settings.rules, with_rules(c.category, changed).rules);
  }
}

// One armed leg is enough for the rule. The suffix passed in selects the members to read after the
// ce and pe prefixes.
TEST(Tracking, RuleLegsAreArmedByAPositiveFiniteNumberNotCompleted) {
  struct Case {
    json rule;
    bool armed;
  };
  // A completed flag of 1 does not count, because it is a number and not the boolean true. Zero,
  // negative, text and infinite values do not arm a leg, members with another suffix are not read,
  // and a value that is not an object has no legs.
  const std::vector<Case> cases = {
      {{{"cePts", 1}}, true},
      {{{"pePts", 0.01}}, true},
      {{{"cePts", 1}, {"ceCompleted", true}}, false},
      {{{"cePts", 1}, {"ceCompleted", true}, {"pePts", 2}}, true},
      {{{"cePts", 1}, {"ceCompleted", 1}}, true},
      {{{"cePts", 0}, {"pePts", -1}}, false},
      {{{"cePts", "5"}}, false},
      {{{"cePts", std::numeric_limits<double>::infinity()}}, false},
      {{{"ceTriggerValue", 5}}, false},
      {json::array(), false},
  };
  for (const Case& c : cases) {
    // The infinite value appears as null in this text, since JSON cannot write it.
    SCOPED_TRACE(c.rule.dump());
    EXPECT_EQ(au::rule_has_armed_leg(c.rule, "Pts"), c.armed);
  }
  // The trigger variant reads the TriggerValue members, so a leg given through pePts is invisible
  // to it.
  EXPECT_TRUE(au::rule_has_armed_trigger_leg({{"peTriggerValue", 3}}));
  EXPECT_FALSE(au::rule_has_armed_trigger_leg({{"pePts", 3}}));
}

// Runs the same submission once through tracking and once directly through the cycle function,
// then compares. Tracking has to pass the journal and the result on without adding anything of its
// own.
TEST(Tracking, StraddleStagesAreTheCycleLogics) {
  // The exit member is left out and keeps its default; the false given here is the buy flag, which
  // makes this a sell.
  const auto sell = [](std::uint32_t token) { return au::Order{token, "NFO", "NRML", 50, false}; };
  const std::vector<am::Position> positions = {position(1001, -50, 25), position(1002, -50, 25)};
  const am::Position& ce = positions[0];
  au::Plan slice = plan("straddleRules:s1", {sell(1001), sell(1002)});
  // The effect tells the cycle which stage the submission was, here an entry. The key names the
  // rule alone.
  slice.effect = {au::Effect::EntryMain{40.0, 60.0, {}}};
  au::Plan exit = plan("straddleRules:s1", {exit_of(ce)});
  exit.effect = {au::Effect::ExitMain{}};

  au::Settings settings;
  // A quantity of 100 in slices of 50, so the filled slice covers half and the cycle is not yet
  // complete.
  settings.rules = {{"straddleRules",
                     {{{"uniqueId", "s1"},
                       {"enabled", true},
                       {"quantity", 100},
                       {"entryMode", "conditional_slices"},
                       {"sliceQuantity", 50}}}}};
  struct Case {
    const char* name;
    au::Plan plan;
    std::vector<std::int64_t> fills;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"a first slice towards the rule's quantity", slice, {50, 50}, true},
      {"an exit of a cycle that does not exist", exit, {50}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> book;
    const auto before = journal_with(finished(c.plan, c.fills, book), settings);
    const Book prices;
    const auto after = track(before, book, positions, prices);
    // A second copy of the same starting journal, because each run changes the one it is given.
    au::Journal direct = before;
    const auto expected =
        app::automation::straddle::advance_straddle_cycle(direct, *before.pending, book, positions);
    ASSERT_EQ(after.result.has_value(), c.succeeds);
    // Compares the error text as well when both fail, so an error of the cycle must come through
    // word for word.
    EXPECT_EQ(after.result, expected);
    // Also compared after the failure, where the two journals have to agree just as they do after
    // success.
    EXPECT_EQ(text(after.journal), text(direct));
  }
}

// The baseline holds the quantities the session expects of each position. It may follow a move
// that the session's own exit explains in full; any other move must leave it alone so that the
// difference stays visible.
TEST(Tracking, TheBaselineFollowsAPositionMovedByExactlyTheExit) {
  const am::Position source = position(41422, -150);
  const std::string k = am::position_key(source);
  const au::Order exit{41422, "NFO", "NRML", 75, true, true};
  // Net, bought, sold before the exit. Buying back 75 turns this into -75, 75, 150.
  const au::Quantities old{-150, 0, 150};
  struct Case {
    const char* name;
    std::vector<am::Position> positions;
    au::Order order;
    std::optional<au::Quantities> baseline;  // nothing: the key is gone
  };
  // In the third case 100 were bought, 25 more than the exit, so the old quantities stay. A flat
  // position, or one the broker no longer lists, loses its entry. The order has to be an exit on
  // the same product as the position, while an exchange given as NSEFO is recognised as NFO.
  const std::vector<Case> cases = {
      {"moved by exactly the exit",
       {moved(source, -75, 75, 150)},
       exit,
       au::Quantities{-75, 75, 150}},
      {"not moved yet", {source}, exit, old},
      {"moved by something else too", {moved(source, -50, 100, 150)}, exit, old},
      {"flat", {moved(source, 0, 150, 150)}, exit, std::nullopt},
      {"gone from the broker", {position(7, -75)}, exit, std::nullopt},
      {"no positions at all", {}, exit, std::nullopt},
      {"the exit was on another product",
       {moved(source, -75, 75, 150)},
       au::Order{41422, "NFO", "MIS", 75, true, true},
       old},
      {"the order opened rather than exited",
       {moved(source, -75, 75, 150)},
       au::Order{41422, "NFO", "NRML", 75, true, false},
       old},
      {"the exit named the exchange as delivered",
       {moved(source, -75, 75, 150)},
       au::Order{41422, "NSEFO", "NRML", 75, true, true},
       au::Quantities{-75, 75, 150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    au::ArmedSession session;
    // The second entry belongs to no order of the plan and must remain, even when the broker
    // reports no positions at all.
    session.baseline = {{k, old}, {"NFO:7:NRML:OTHER", {-25, 0, 25}}};
    au::Plan p = plan("accountSL", {c.order});
    // The move is measured from the quantities recorded in the plan, here the same as in the
    // baseline.
    p.expected = {{k, {-150, 0, 150}}};
    au::match_pending_orders_to_positions(session, p, c.positions);
    auto expected =
        std::unordered_map<std::string, au::Quantities>{{"NFO:7:NRML:OTHER", {-25, 0, 25}}};
    if (c.baseline) expected[k] = *c.baseline;
    EXPECT_EQ(session.baseline, expected);
  }

  // A long position moves down by a sell exit; a later exit on the same position is not used.
  const am::Position bought = position(600, 150);
  // The baseline starts empty, so the entry found at the end was written by the call itself.
  au::ArmedSession session;
  // From 150 bought, the first exit of 75 explains 75, 150, 75. The second exit, of 150, would
  // not, so the match depends on the first one being taken.
  au::Plan p = plan("accountTarget", {exit_of(moved(bought, 75, 0, 0)), exit_of(bought)});
  p.expected = {{am::position_key(bought), {150, 150, 0}}};
  const std::vector<am::Position> now = {moved(bought, 75, 150, 75)};
  au::match_pending_orders_to_positions(session, p, now);
  EXPECT_EQ(session.baseline.at(am::position_key(bought)), (au::Quantities{75, 150, 75}));
}

// For a stop, the session's own copy of the row's protection goes as well, both the live stop and
// the trailing; a target leaves them both.
TEST(Tracking, AFinishedRowStopDropsTheRowsLiveStopAndTrailing) {
  const std::string k = "NFO:41422:NRML:NIFTY25JAN41422PE";
  const std::string other = "NFO:7:NRML:OTHER";
  for (const char* kind : {"SL", "TP"}) {
    SCOPED_TRACE(kind);
    au::ArmedSession session;
    session.live_stops = {{k, 120.0}, {other, 50.0}};
    session.trailing = {{k, au::Trailing{.enabled = true}}, {other, au::Trailing{}}};
    // The plan has no orders and there are no positions, so the key by itself decides what is
    // dropped.
    au::match_pending_orders_to_positions(session, plan("row:" + k + ":" + kind, {}), {});
    // Converted to a string first because comparing the two character pointers would not compare
    // their text.
    EXPECT_EQ(session.live_stops.contains(k), std::string(kind) != "SL");
    EXPECT_EQ(session.trailing.contains(k), std::string(kind) != "SL");
    EXPECT_TRUE(session.live_stops.contains(other) && session.trailing.contains(other));
  }
}

// Lets one rule fire again: its key leaves the fired set, and short derivative positions not yet
// in the baseline are added at their present quantities, so that the session knows them from then
// on.
TEST(Tracking, ARuleThatMayFireAgainTakesTheNewShortDerivativesIntoTheBaseline) {
  const am::Position kept = position(100, -75);
  const am::Position fresh = position(101, -150);
  const am::Position lower = position(102, -50, 50, "nse_fo");
  // Three of the eight are to be added. The first is known already, and the last four fail on the
  // segment, the side or a net of 0. Segments such as nse_fo and BSEFO are recognised, while nfo
  // in lower case is not.
  const std::vector<am::Position> positions = {
      moved(kept, -150, 0, 150),             // already in the baseline at other quantities
      fresh,                                 // new
      lower,                                 // new, segment as a Kotak feed writes it
      position(103, -50, 50, "BSEFO"),       // new
      position(104, -20, 1, "NSE"),          // an equity short: not a derivative
      position(105, -25, 25, "nfo"),         // not one of the derivative segments as written
      position(106, 75),                     // long
      moved(position(107, -75), 0, 75, 75),  // flat
  };
  au::ArmedSession session;
  // The second key has to stay in the set, since just the named rule may fire again.
  session.fired = {"priceCheckRules:c1:CE", "accountSL"};
  // The known position is recorded at -75 while the broker now shows -150. Its entry must keep the
  // old quantities, because new keys are added and existing ones are not overwritten.
  session.baseline = {{am::position_key(kept), {-75, 0, 75}}};
  session.confirmations["accountSL"] = {101.0, std::nullopt, 2};
  au::remember_short_fo_positions(session, "priceCheckRules:c1:CE", positions);

  EXPECT_EQ(session.fired, (std::unordered_set<std::string>{"accountSL"}));
  // The confirmation was stored under accountSL and not under the rule's key, so the call clears
  // them all and not just the rule's own.
  EXPECT_TRUE(session.confirmations.empty());
  const std::unordered_map<std::string, au::Quantities> expected = {
      {am::position_key(kept), {-75, 0, 75}},
      {am::position_key(fresh), {-150, 0, 150}},
      {am::position_key(lower), {-50, 0, 50}},
      {am::position_key(positions[3]), {-50, 0, 50}},
  };
  // Whole maps are compared, so an extra entry for the equity, long or flat position would fail as
  // surely as a missing one.
  EXPECT_EQ(session.baseline, expected);
}

}  // namespace
