// The straddle rules as the rules panel receives them: each rule's phase, entered quantity,
// premium and exit levels written into the view's copy of the settings, from tables of journals
// and broker positions.
#include "app/src/automation/straddle_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/src/automation/json_equal.h"

namespace {

namespace au = app::automation;
namespace am = app::automation::model;
using nlohmann::json;

// Checks how decorate_straddle_state turns a journal and broker positions into the state fields of
// a straddle rule. Builders make legs, positions, rules and submissions, and each expected rule is
// layered from JSON blocks with the differences of its case on top. The loop fills a fresh journal
// per case, decorates a copy of its settings, then compares the rule, its neighbour in the list
// and the journal. Cycles, counts and submissions meet under this key, which must be defined above
// kShortCycle because that constant copies it at start-up.
const std::string kViewKey = "straddleRules:s1";
constexpr std::uint32_t kViewCe = 1001, kViewPe = 1002, kViewHedgeCe = 2001;

// Joins the same segment, token, product and symbol that position() fills in, so a leg and a
// position of one token describe one instrument: 1001 gives NFO:1001:NRML:NIFTY1001.
std::string view_key_of(std::uint32_t token) {
  return "NFO:" + std::to_string(token) + ":NRML:NIFTY" + std::to_string(token);
}

// Builds a leg whose order has filled in full. The quantity is given unsigned and the side sets
// the sign: a sale of 50 gives net -50, bought 0, sold 50.
au::Leg leg(std::uint32_t token, std::int64_t quantity, bool buy, double average) {
  const std::int64_t net = buy ? quantity : -quantity;
  return {view_key_of(token),
          {net, buy ? quantity : 0, buy ? 0 : quantity},
          {token, "NFO", "NRML", quantity, buy, false},
          average};
}

am::Position position(std::uint32_t token, std::int64_t net, json instrument) {
  am::Position p;
  p.account_id = "AB1234";
  p.exchange_instrument_id = token;
  p.exchange_segment = "NFO";
  p.trading_symbol = "NIFTY" + std::to_string(token);
  p.product_type = "NRML";
  p.net_qty = net;
  p.instrument = std::move(instrument);
  return p;
}

// The strikes differ by 0.5 to show which leg supplied the strike. The option type sits under
// optionType in one and option_type in the other, so both spellings must be read for the CE and PE
// ids to appear.
const std::vector<am::Position> kPositions = {
    position(kViewCe, -50, {{"strike", 24000}, {"optionType", "CE"}}),
    position(kViewPe, -50, {{"strike", 24000.5}, {"option_type", "PE"}}),
};

// Given fields win over the defaults, so a uniqueId of 1 replaces s1. The default argument is an
// empty object because update() throws on null.
json view_rule(json fields = json::object()) {
  json r = {{"uniqueId", "s1"}, {"enabled", true}, {"quantity", 50}};
  r.update(fields);
  return r;
}

// `base` with `fields` written over it.
json with(json base, const json& fields) {
  // base is a copy, so shared blocks such as kShortCycle stay unchanged between cases. Later
  // values win key by key, so an outer with() overrides an inner one.
  base.update(fields);
  return base;
}

const json kNoCycle = {
    {"sl", nullptr},
    {"target", nullptr},
    {"cycleId", nullptr},
    {"capturedAvgPrice", nullptr},
    {"capturedQty", nullptr},
    {"remainingQty", nullptr},
    {"capturedStrike", nullptr},
    {"capturedCeInstrumentId", nullptr},
    {"capturedPeInstrumentId", nullptr},
    {"positionCeQty", nullptr},
    {"positionPeQty", nullptr},
    {"entryStatus", nullptr},
};

// A sold straddle of 50 per leg averaging 100 and 95, stop 40, target 60.
au::Cycle short_cycle() {
  // Stop and target are distances from the summed averages, not levels: 100 + 95 = 195, so a sold
  // straddle stops at 195 + 40 = 235 and reaches its target at 195 - 60 = 135.
  return {.main = {leg(kViewCe, 50, false, 100.0), leg(kViewPe, 50, false, 95.0)},
          .stop = 40.0,
          .target = 60.0,
          .total = 50,
          .slice_quantity = 50};
}

// What that cycle shows, with its positions.
const json kShortCycle = {
    {"cycleActive", true},
    {"protectionActive", true},
    {"sl", 235.0},
    {"target", 135.0},
    {"cycleId", kViewKey},
    {"capturedAvgPrice", 195.0},
    {"capturedQty", 50},
    {"remainingQty", 0},
    {"capturedStrike", 24000},
    {"capturedCeInstrumentId", kViewCe},
    {"capturedPeInstrumentId", kViewPe},
    {"positionCeQty", 50},
    {"positionPeQty", 50},
    {"entryStatus", "fully_entered"},
};

// The key ties the submission to a rule and the effect tells an entry from an exit; the other
// fields keep their defaults.
au::Submission in_flight(std::string key, au::Effect effect) {
  au::Submission s;
  s.plan.key = std::move(key);
  s.plan.effect = std::move(effect);
  return s;
}

struct ViewCase {
  const char* name;
  json rule;
  std::optional<au::Cycle> cycle;
  std::uint64_t counted;  // 0: no count
  std::optional<au::Submission> pending;
  std::vector<am::Position> positions;
  json shown;
};

// Together the rows fix a precedence for the phase: a forced or pending exit gives exiting, then a
// pending entry gives entering, then main legs give in_position. Hedges alone give entering, and
// no cycle gives idle.
TEST(StraddleView, EachRuleShowsItsCycle) {
  const au::Effect main{au::Effect::EntryMain{40.0, 60.0, {}}};
  const au::Effect exit{au::Effect::ExitMain{}};
  const json idle = {{"executedCount", 2},
                     {"cycleActive", false},
                     {"protectionActive", false},
                     {"isExecuting", false},
                     {"phase", "idle"}};
  // The flag gives the exiting phase with nothing pending, and also outranks a pending entry.
  // isExecuting still follows the pending submission, not the flag.
  au::Cycle forced = short_cycle();
  forced.force_exit = true;
  au::Cycle stopped = short_cycle();
  // Both legs are complete at 50, so the status would otherwise be fully_entered; the flag takes
  // priority there but leaves the phase at in_position.
  stopped.entry_stopped = true;
  au::Cycle partial = short_cycle();
  // The captured quantity is the smaller leg, 25, so 75 - 25 = 50 remain. positionPeQty shows 25
  // although the broker position is 50 short, so it follows the leg.
  partial.main[1] = leg(kViewPe, 25, false, 95.0);
  partial.total = 75;
  // The hedge's average of 10 stays out of the premium, which is 0 without main legs. The levels
  // then take the sold direction: 0 + 40 = 40 and 0 - 60 = -60.
  au::Cycle hedged{
      .hedges = {leg(kViewHedgeCe, 50, true, 10.0)}, .stop = 40.0, .target = 60.0, .total = 50};
  // Buying turns the levels round: 195 - 40 = 155 for the stop and 195 + 60 = 255 for the target.
  // The broker positions in this case are still short, so the direction comes from the legs.
  au::Cycle bought{.main = {leg(kViewCe, 50, true, 100.0), leg(kViewPe, 50, true, 95.0)},
                   .stop = 40.0,
                   .target = 60.0,
                   .total = 50};
  // Putting the put first changes the strike to 24000.5 but not the two instrument ids, which go
  // by option type rather than by place.
  au::Cycle put_first = short_cycle();
  std::swap(put_first.main[0], put_first.main[1]);

  // Expected rules start from view_rule(), so the user's own settings must survive decoration. A
  // slPrice of 250 replaces the computed 235, while a slPrice of 0 and a targetPrice in text leave
  // 235 and 135 in place.
  const std::vector<ViewCase> cases = {
      {"no cycle: idle, the earlier count, stale values replaced",
       view_rule({{"phase", "in_position"}, {"sl", 250}}), std::nullopt, 2, std::nullopt,
       kPositions, with(with(view_rule(), idle), kNoCycle)},
      {"the first entry in flight before any cycle", view_rule(), std::nullopt, 0,
       in_flight(kViewKey, main), kPositions,
       with(with(view_rule(), {{"executedCount", 0},
                               {"cycleActive", false},
                               {"protectionActive", false},
                               {"isExecuting", true},
                               {"phase", "entering"}}),
            kNoCycle)},
      {"another rule's submission in flight", view_rule(), std::nullopt, 2,
       in_flight("straddleRules:s2", main), kPositions, with(with(view_rule(), idle), kNoCycle)},
      {"a short cycle: levels from its distances", view_rule(), short_cycle(), 1, std::nullopt,
       kPositions,
       with(with(view_rule(), kShortCycle),
            {{"executedCount", 1}, {"isExecuting", false}, {"phase", "in_position"}})},
      {"the rule's slPrice is the stop level", view_rule({{"slPrice", 250}}), short_cycle(), 1,
       std::nullopt, kPositions,
       with(with(view_rule({{"slPrice", 250}}), kShortCycle), {{"executedCount", 1},
                                                               {"isExecuting", false},
                                                               {"phase", "in_position"},
                                                               {"sl", 250.0}})},
      {"a slPrice of 0 and a targetPrice as text leave the distances",
       view_rule({{"slPrice", 0}, {"targetPrice", "120"}}), short_cycle(), 1, std::nullopt,
       kPositions,
       with(with(view_rule({{"slPrice", 0}, {"targetPrice", "120"}}), kShortCycle),
            {{"executedCount", 1}, {"isExecuting", false}, {"phase", "in_position"}})},
      {"a forced exit with an entry still pending", view_rule(), forced, 1,
       in_flight(kViewKey, main), kPositions,
       with(with(view_rule(), kShortCycle),
            {{"executedCount", 1}, {"isExecuting", true}, {"phase", "exiting"}})},
      {"a forced exit, nothing pending", view_rule(), forced, 1, std::nullopt, kPositions,
       with(with(view_rule(), kShortCycle),
            {{"executedCount", 1}, {"isExecuting", false}, {"phase", "exiting"}})},
      {"an exit stage in flight", view_rule(), short_cycle(), 1, in_flight(kViewKey, exit),
       kPositions,
       with(with(view_rule(), kShortCycle),
            {{"executedCount", 1}, {"isExecuting", true}, {"phase", "exiting"}})},
      {"an entry slice in flight", view_rule(), short_cycle(), 1, in_flight(kViewKey, main),
       kPositions,
       with(with(view_rule(), kShortCycle),
            {{"executedCount", 1}, {"isExecuting", true}, {"phase", "entering"}})},
      {"50 and 25 entered of 75", view_rule(), partial, 1, std::nullopt, kPositions,
       with(with(view_rule(), kShortCycle), {{"executedCount", 1},
                                             {"isExecuting", false},
                                             {"phase", "in_position"},
                                             {"capturedQty", 25},
                                             {"remainingQty", 50},
                                             {"positionPeQty", 25},
                                             {"entryStatus", "waiting_condition"}})},
      {"entry stopped", view_rule(), stopped, 1, std::nullopt, kPositions,
       with(with(view_rule(), kShortCycle), {{"executedCount", 1},
                                             {"isExecuting", false},
                                             {"phase", "in_position"},
                                             {"entryStatus", "entry_stopped"}})},
      {"a bought straddle: stop below, target above", view_rule(), bought, 1, std::nullopt,
       kPositions,
       with(with(view_rule(), kShortCycle), {{"executedCount", 1},
                                             {"isExecuting", false},
                                             {"phase", "in_position"},
                                             {"sl", 155.0},
                                             {"target", 255.0}})},
      {"hedges only: entering, levels around no premium", view_rule(), hedged, 0, std::nullopt,
       kPositions,
       with(with(view_rule(), kNoCycle), {{"executedCount", 0},
                                          {"cycleActive", true},
                                          {"protectionActive", false},
                                          {"isExecuting", false},
                                          {"phase", "entering"},
                                          {"sl", 40.0},
                                          {"target", -60.0},
                                          {"cycleId", kViewKey},
                                          {"capturedAvgPrice", 0.0},
                                          {"capturedQty", 0},
                                          {"remainingQty", 50},
                                          {"entryStatus", "waiting_condition"}})},
      {"legs without broker positions",
       view_rule(),
       short_cycle(),
       1,
       std::nullopt,
       {},
       with(with(view_rule(), kShortCycle), {{"executedCount", 1},
                                             {"isExecuting", false},
                                             {"phase", "in_position"},
                                             {"capturedStrike", nullptr},
                                             {"capturedCeInstrumentId", nullptr},
                                             {"capturedPeInstrumentId", nullptr},
                                             {"positionCeQty", nullptr},
                                             {"positionPeQty", nullptr}})},
      {"the strike is the first main leg's", view_rule(), put_first, 1, std::nullopt, kPositions,
       with(with(view_rule(), kShortCycle), {{"executedCount", 1},
                                             {"isExecuting", false},
                                             {"phase", "in_position"},
                                             {"capturedStrike", 24000.5}})},
      {"a numeric uniqueId is passed over", view_rule({{"uniqueId", 1}}), short_cycle(), 1,
       std::nullopt, kPositions, view_rule({{"uniqueId", 1}})},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    au::Journal journal;
    // The text after the rule makes each case also cover a list element that is not an object,
    // which must come through unchanged.
    journal.settings.rules = {{"straddleRules", json::array({c.rule, "not a rule"})}};
    // A cycle found under a numeric id's key would be shown; none must be.
    if (c.cycle) {
      journal.cycles.active[kViewKey] = *c.cycle;
      journal.cycles.active["straddleRules:1"] = *c.cycle;
    }
    // A zero is not stored, so those cases read a missing entry and still expect executedCount to
    // be 0 rather than null.
    if (c.counted > 0) journal.cycles.entries[kViewKey] = c.counted;
    journal.pending = c.pending;
    // Taken before the call, to show afterwards that decoration changed nothing in the journal it
    // reads.
    const au::Journal stored = journal;

    au::Settings view = journal.settings;
    au::decorate_straddle_state(view, journal, c.positions);
    const json& shown = view.rules["straddleRules"];
    EXPECT_TRUE(au::json_equal(shown[0], c.shown)) << shown[0].dump() << "\n" << c.shown.dump();
    EXPECT_EQ(shown[1], "not a rule");
    EXPECT_EQ(journal, stored);
  }
}

// With an empty journal, the shape of the rules alone decides the result. An object without the
// key gains it as null, while null rules stay null instead of becoming an object.
TEST(StraddleView, RulesWithoutStraddlesGainTheirKey) {
  const au::Journal journal;
  const struct {
    const char* name;
    json rules;
    json shown;
  } cases[] = {
      {"no straddleRules",
       {{"priceCheckRules", json::array()}},
       {{"priceCheckRules", json::array()}, {"straddleRules", nullptr}}},
      {"straddleRules null stays", {{"straddleRules", nullptr}}, {{"straddleRules", nullptr}}},
      {"straddleRules not a list stays",
       {{"straddleRules", {{"uniqueId", "s1"}}}},
       {{"straddleRules", {{"uniqueId", "s1"}}}}},
      {"no rules object", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    au::Settings view;
    view.rules = c.rules;
    au::decorate_straddle_state(view, journal, kPositions);
    EXPECT_TRUE(au::json_equal(view.rules, c.shown)) << view.rules.dump();
  }
}

}  // namespace
