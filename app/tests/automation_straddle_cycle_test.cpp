// Straddle cycles carried through their stages over tables of journals, broker positions and
// Kite-keyed order books: what each finished stage records, stores, counts and queues; every
// refusal with its kind and the journal left untouched; and the exit decision, the exit plans and
// the ownership tests the entry rules use, with prices on the manual clock.
#include "app/src/automation/straddle/cycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/tests/automation_rules_fixtures.h"

namespace app::automation {
// Failures show the records as the journal writes them.
void PrintTo(const Cycle& cycle, std::ostream* os) {
  // journal_text takes a whole journal, so the cycle is wrapped in an otherwise empty one under a
  // placeholder key. The overloads sit in the namespace of their types because GoogleTest finds
  // PrintTo through argument-dependent lookup.
  Journal j;
  j.cycles.active["cycle"] = cycle;
  *os << journal_text(j);
}
void PrintTo(const Plan& plan, std::ostream* os) {
  Journal j;
  j.queued = plan;
  *os << journal_text(j);
}
void PrintTo(const Journal& journal, std::ostream* os) {
  *os << journal_text(journal);
}
}  // namespace app::automation

namespace {

namespace au = app::automation;
namespace am = app::automation::model;
namespace st = app::automation::straddle;
using foundation::runtime::ManualMonotonicClock;
using nlohmann::json;
using namespace std::chrono_literals;

// The rule family, a colon and the uniqueId that rule() sets; the lookup of the rule, the stored
// cycle and the entry count all hang on this one string.
const std::string kKey = "straddleRules:s1";
constexpr std::uint32_t kCe = 1001, kPe = 1002, kHedgeCe = 2001, kHedgePe = 2002;

// Derived from the token, so legs and positions built from the same token agree without further
// care.
std::string symbol(std::uint32_t token) {
  return "NIFTY" + std::to_string(token);
}
// Segment, token, product and symbol, for example "NFO:1001:NRML:NIFTY1001". position() fills the
// same four values, and that is how a leg finds its broker position.
std::string key_of(std::uint32_t token) {
  return "NFO:" + std::to_string(token) + ":NRML:" + symbol(token);
}

au::Order order(std::uint32_t token, std::int64_t quantity, bool buy, bool exit = false) {
  return {token, "NFO", "NRML", quantity, buy, exit};
}
// The side is that of the closing trade: true buys back a sold main leg, false sells a bought
// hedge.
au::Order exit_order(std::uint32_t token, std::int64_t quantity, bool buy) {
  return order(token, quantity, buy, true);
}

// A broker position in lots of 25: net, bought and sold units.
am::Position position(std::uint32_t token, std::int64_t net, std::int64_t bought, std::int64_t sold,
                      std::uint32_t lot = 25) {
  // The helper does not check the figures. Callers keep net equal to bought minus sold, as in -60
  // = 40 - 100, so that a refusal comes from the case and not from an impossible position.
  am::Position p;
  p.account_id = "AB1234";
  p.exchange_instrument_id = token;
  p.exchange_segment = "NFO";
  p.trading_symbol = symbol(token);
  p.product_type = "NRML";
  p.net_qty = net;
  p.buy_qty = bought;
  p.sell_qty = sold;
  p.market_lot = lot;
  return p;
}

au::Leg leg(std::uint32_t token, std::int64_t quantity, bool buy, au::Quantities baseline,
            double average) {
  // Two quantities live in a leg. The order holds what the cycle owns, and the baseline holds the
  // net, bought and sold units the position showed when the leg was last reconciled. After selling
  // 100 and buying back 40 a leg owns 60 with the baseline -60, 40, 100.
  return {key_of(token), baseline, order(token, quantity, buy), average};
}
// A sold main leg reconciled at `quantity` short.
au::Leg sold(std::uint32_t token, std::int64_t quantity, double average) {
  return leg(token, quantity, false, {-quantity, 0, quantity}, average);
}
// A bought hedge reconciled at `quantity` long.
au::Leg bought(std::uint32_t token, std::int64_t quantity, double average) {
  return leg(token, quantity, true, {quantity, quantity, 0}, average);
}

au::Effect entry_hedges(double stop, double target) {
  return {au::Effect::EntryHedges{stop, target}};
}
au::Effect entry_main(double stop, double target, std::vector<au::Leg> hedges = {}) {
  // The hedges travel inside the effect, so a main slice that follows a hedge stage brings along
  // the legs it was planned behind.
  return {au::Effect::EntryMain{stop, target, std::move(hedges)}};
}

// Leaves expected and require_flat at their defaults; plans that need either are built field by
// field in the tests.
au::Plan plan(std::vector<au::Order> orders, au::Effect effect, std::vector<au::Order> next = {}) {
  au::Plan p;
  p.key = kKey;
  p.orders = std::move(orders);
  p.next = std::move(next);
  p.effect = std::move(effect);
  return p;
}

json rule(json fields = json::object()) {
  // The uniqueId matches kKey. The quantity of 100 in slices of 50 means that two full slices
  // complete an entry.
  json r = {{"uniqueId", "s1"},
            {"enabled", true},
            {"quantity", 100},
            {"entryMode", "conditional_slices"},
            {"sliceQuantity", 50}};
  // Given fields replace the defaults or are added to them, type included: passing 100.0 turns the
  // integer quantity into a floating-point one.
  r.update(fields);
  return r;
}

using Fill = automation_rules_testing::OrderFill;
using automation_rules_testing::finished_submission;

au::Journal journal(const std::optional<au::Cycle>& cycle, const json& straddle_rule,
                    std::uint64_t counted) {
  au::Journal j;
  j.settings.rules = {{"straddleRules", json::array()}};
  // A null rule leaves an empty list, which stands for a rule the user has removed while its cycle
  // is still open.
  if (!straddle_rule.is_null()) j.settings.rules["straddleRules"].push_back(straddle_rule);
  if (cycle) j.cycles.active[kKey] = *cycle;
  // A count of 0 is stored as no entry at all, so the tests also cover the first entry a rule ever
  // makes.
  if (counted > 0) j.cycles.entries[kKey] = counted;
  // Another rule's state, which no stage of this rule touches.
  j.cycles.entries["straddleRules:other"] = 7;
  return j;
}

// A sold straddle of 100 per leg (averages 100 and 95), sized 100 in slices of 50.
au::Cycle sold_straddle(std::int64_t quantity = 100, std::vector<au::Leg> hedges = {}) {
  // Total and slice size follow rule() whatever the quantity, so sold_straddle(50) is a cycle
  // halfway through its entry and sold_straddle() is a complete one.
  return {.main = {sold(kCe, quantity, 100.0), sold(kPe, quantity, 95.0)},
          .hedges = std::move(hedges),
          .stop = 40.0,
          .target = 60.0,
          .total = 100,
          .slice_quantity = 50};
}

// One slice: 50 units of each main leg sold. The hedges below are bought in the same size.
const std::vector<au::Order> kMainOrders = {order(kCe, 50, false), order(kPe, 50, false)};
const std::vector<au::Order> kHedgeOrders = {order(kHedgeCe, 50, true), order(kHedgePe, 50, true)};
// The legs that remain when both hedge orders fill in full at 10 and 12.
const std::vector<au::Leg> kHedges = {bought(kHedgeCe, 50, 10.0), bought(kHedgePe, 50, 12.0)};

// One finished submission: the journal before it, the orders and what they filled, the broker
// positions at that moment, and what the journal must hold afterwards.
struct StageCase {
  const char* name;
  std::optional<au::Cycle> before;
  json rule;           // null: the rule is gone
  bool entry_stopped;  // of the submission
  au::Plan plan;
  std::vector<Fill> fills;
  std::vector<am::Position> positions;
  // The expected return value: true when the cycle still lacks quantity and its entry may go on,
  // so the caller should plan another slice.
  bool more;
  std::optional<au::Cycle> after;  // nothing: no cycle stored
  std::uint64_t counted_before;    // 0: no count
  std::uint64_t counted_after;
  // The plan the stage itself leaves in the queue; nothing means the queue must end up empty.
  std::optional<au::Plan> queued;
};

TEST(StraddleCycle, StagesRecordTheirFillsAndQueueWhatFollows) {
  // Both hedges filled and nothing else open, used by the two cases in which no main leg has been
  // sold.
  const auto hedge_positions =
      std::vector{position(kHedgeCe, 50, 50, 0), position(kHedgePe, 50, 50, 0)};
  // Serves as the expected output of the first case and as the input of the cases that run the
  // slice behind the hedges. It expects the hedges at the baselines just recorded, and
  // require_flat names the main orders because the cycle holds no main legs yet.
  au::Plan first_slice;
  first_slice.key = kKey;
  first_slice.orders = kMainOrders;
  first_slice.expected = {{key_of(kHedgeCe), {50, 50, 0}}, {key_of(kHedgePe), {50, 50, 0}}};
  first_slice.require_flat = kMainOrders;
  first_slice.effect = entry_main(40.0, 60.0, kHedges);

  // The hedges grew from 50 to 100 units, so their averages are weighted: (50 x 10 + 50 x 14) /
  // 100 = 12 and (50 x 12 + 50 x 16) / 100 = 14. Main legs are already open, so their baselines
  // are expected and require_flat stays empty.
  au::Plan next_slice;
  next_slice.key = kKey;
  next_slice.orders = kMainOrders;
  next_slice.expected = {{key_of(kCe), {-50, 0, 50}},
                         {key_of(kPe), {-50, 0, 50}},
                         {key_of(kHedgeCe), {100, 100, 0}},
                         {key_of(kHedgePe), {100, 100, 0}}};
  next_slice.effect =
      entry_main(40.0, 60.0, {bought(kHedgeCe, 100, 12.0), bought(kHedgePe, 100, 14.0)});

  // Queued once the main legs are out, and run as a stage of its own in the case after it, which
  // closes the cycle.
  au::Plan hedge_exit;
  hedge_exit.key = kKey;
  hedge_exit.orders = {exit_order(kHedgeCe, 100, false), exit_order(kHedgePe, 100, false)};
  hedge_exit.expected = {{key_of(kHedgeCe), {100, 100, 0}}, {key_of(kHedgePe), {100, 100, 0}}};
  hedge_exit.effect = {au::Effect::ExitHedges{}};

  // The first hedge has been trimmed from 100 to 50, level with the main legs, while the other
  // still holds 100 and so has 50 to sell. The trimmed hedge is expected at 50 net after 100
  // bought and 50 sold, its baseline after the trim.
  au::Plan second_trim;
  second_trim.key = kKey;
  second_trim.orders = {exit_order(kHedgePe, 50, false)};
  second_trim.expected = {{key_of(kCe), {-50, 0, 50}},
                          {key_of(kPe), {-50, 0, 50}},
                          {key_of(kHedgeCe), {50, 100, 50}},
                          {key_of(kHedgePe), {100, 100, 0}}};
  second_trim.effect = {au::Effect::TrimHedges{}};

  // A few figures behind the table. Weighted averages: (50 x 100 + 50 x 110) / 100 = 105 and (50 x
  // 95 + 50 x 85) / 100 = 90. An entry slice that fills unevenly, 25 against 50, stops the entry
  // and forces the exit. The count goes from 0 to 1 with the first main fill and stays there
  // through later slices and exits; hedges alone do not count. An exit that filled something
  // forces the rest out, but one that filled nothing only stops the entry.
  const std::vector<StageCase> cases = {
      {"filled hedges queue the first main slice behind them",
       std::nullopt,
       rule(),
       false,
       plan(kHedgeOrders, entry_hedges(40.0, 60.0), kMainOrders),
       {{50, 10.0}, {50, 12.0}},
       hedge_positions,
       false,
       au::Cycle{.hedges = kHedges, .stop = 40.0, .target = 60.0},
       0,
       0,
       first_slice},
      {"part-filled hedges stop the entry and exit what filled",
       std::nullopt,
       rule(),
       false,
       plan(kHedgeOrders, entry_hedges(40.0, 60.0), kMainOrders),
       {{50, 10.0}, {0, 0.0}},
       {position(kHedgeCe, 50, 50, 0)},
       false,
       au::Cycle{.hedges = {bought(kHedgeCe, 50, 10.0)},
                 .stop = 40.0,
                 .target = 60.0,
                 .force_exit = true,
                 .entry_stopped = true},
       0,
       0,
       std::nullopt},
      {"hedges that filled nothing leave no cycle",
       std::nullopt,
       rule(),
       false,
       plan(kHedgeOrders, entry_hedges(40.0, 60.0), kMainOrders),
       {{0, 0.0}, {0, 0.0}},
       {},
       false,
       std::nullopt,
       0,
       0,
       std::nullopt},
      {"hedges added to a cycle with main legs queue a slice without require_flat",
       sold_straddle(50, kHedges),
       rule(),
       false,
       plan(kHedgeOrders, entry_hedges(40.0, 60.0), kMainOrders),
       {{50, 14.0}, {50, 16.0}},
       {position(kCe, -50, 0, 50), position(kPe, -50, 0, 50), position(kHedgeCe, 100, 100, 0),
        position(kHedgePe, 100, 100, 0)},
       false,
       sold_straddle(50, {bought(kHedgeCe, 100, 12.0), bought(kHedgePe, 100, 14.0)}),
       1,
       1,
       next_slice},
      {"a first slice filling 25 of 50 counts the cycle and forces its exit",
       std::nullopt,
       rule(),
       false,
       plan(kMainOrders, entry_main(40.0, 60.0)),
       {{25, 100.0}, {50, 95.0}},
       {position(kCe, -25, 0, 25), position(kPe, -50, 0, 50)},
       false,
       au::Cycle{.main = {sold(kCe, 25, 100.0), sold(kPe, 50, 95.0)},
                 .stop = 40.0,
                 .target = 60.0,
                 .total = 100,
                 .slice_quantity = 50,
                 .force_exit = true,
                 .entry_stopped = true},
       0,
       1,
       std::nullopt},
      {"a full first slice of 50 towards 100 asks for the next",
       std::nullopt,
       rule(),
       false,
       plan(kMainOrders, entry_main(40.0, 60.0)),
       {{50, 100.0}, {50, 95.0}},
       {position(kCe, -50, 0, 50), position(kPe, -50, 0, 50)},
       true,
       sold_straddle(50),
       0,
       1,
       std::nullopt},
      {"the slice reaching 100 ends the entry; averages weighted",
       sold_straddle(50),
       rule(),
       false,
       plan(kMainOrders, entry_main(40.0, 60.0)),
       {{50, 110.0}, {50, 85.0}},
       {position(kCe, -100, 0, 100), position(kPe, -100, 0, 100)},
       false,
       au::Cycle{.main = {sold(kCe, 100, 105.0), sold(kPe, 100, 90.0)},
                 .stop = 40.0,
                 .target = 60.0,
                 .total = 100,
                 .slice_quantity = 50},
       1,
       1,
       std::nullopt},
      {"a quantity written 100.0 is no integer: the legs' quantity is the total",
       std::nullopt,
       rule({{"quantity", 100.0}}),
       false,
       plan(kMainOrders, entry_main(40.0, 60.0)),
       {{50, 100.0}, {50, 95.0}},
       {position(kCe, -50, 0, 50), position(kPe, -50, 0, 50)},
       false,
       au::Cycle{.main = {sold(kCe, 50, 100.0), sold(kPe, 50, 95.0)},
                 .stop = 40.0,
                 .target = 60.0,
                 .total = 50,
                 .slice_quantity = 50},
       0,
       1,
       std::nullopt},
      {"without sliced entry the slice is the whole quantity",
       std::nullopt,
       rule({{"entryMode", "all_at_once"}}),
       false,
       plan(kMainOrders, entry_main(40.0, 60.0)),
       {{50, 100.0}, {50, 95.0}},
       {position(kCe, -50, 0, 50), position(kPe, -50, 0, 50)},
       true,
       au::Cycle{.main = {sold(kCe, 50, 100.0), sold(kPe, 50, 95.0)},
                 .stop = 40.0,
                 .target = 60.0,
                 .total = 100,
                 .slice_quantity = 100},
       0,
       1,
       std::nullopt},
      {"a rule disabled meanwhile stops the entry but still sizes the cycle",
       std::nullopt,
       rule({{"enabled", false}}),
       false,
       plan(kMainOrders, entry_main(40.0, 60.0)),
       {{50, 100.0}, {50, 95.0}},
       {position(kCe, -50, 0, 50), position(kPe, -50, 0, 50)},
       false,
       au::Cycle{.main = {sold(kCe, 50, 100.0), sold(kPe, 50, 95.0)},
                 .stop = 40.0,
                 .target = 60.0,
                 .total = 100,
                 .slice_quantity = 50,
                 .entry_stopped = true},
       0,
       1,
       std::nullopt},
      {"a removed rule sizes the cycle by its legs",
       std::nullopt,
       nullptr,
       false,
       plan(kMainOrders, entry_main(40.0, 60.0)),
       {{50, 100.0}, {50, 95.0}},
       {position(kCe, -50, 0, 50), position(kPe, -50, 0, 50)},
       false,
       au::Cycle{.main = {sold(kCe, 50, 100.0), sold(kPe, 50, 95.0)},
                 .stop = 40.0,
                 .target = 60.0,
                 .total = 50,
                 .slice_quantity = 50,
                 .entry_stopped = true},
       0,
       1,
       std::nullopt},
      {"a submission stopped in flight stops the entry",
       std::nullopt,
       rule(),
       true,
       plan(kMainOrders, entry_main(40.0, 60.0)),
       {{50, 100.0}, {50, 95.0}},
       {position(kCe, -50, 0, 50), position(kPe, -50, 0, 50)},
       false,
       au::Cycle{.main = {sold(kCe, 50, 100.0), sold(kPe, 50, 95.0)},
                 .stop = 40.0,
                 .target = 60.0,
                 .total = 100,
                 .slice_quantity = 50,
                 .entry_stopped = true},
       0,
       1,
       std::nullopt},
      {"the slice behind hedges takes the hedges it carries",
       au::Cycle{.hedges = kHedges, .stop = 40.0, .target = 60.0},
       rule(),
       false,
       first_slice,
       {{50, 100.0}, {50, 95.0}},
       {position(kCe, -50, 0, 50), position(kPe, -50, 0, 50), position(kHedgeCe, 50, 50, 0),
        position(kHedgePe, 50, 50, 0)},
       true,
       sold_straddle(50, kHedges),
       0,
       1,
       std::nullopt},
      {"a slice behind hedges filling nothing exits the hedges",
       au::Cycle{.hedges = kHedges, .stop = 40.0, .target = 60.0},
       rule(),
       false,
       first_slice,
       {{0, 0.0}, {0, 0.0}},
       hedge_positions,
       false,
       au::Cycle{.hedges = kHedges,
                 .stop = 40.0,
                 .target = 60.0,
                 .total = 100,
                 .slice_quantity = 50,
                 .force_exit = true,
                 .entry_stopped = true},
       0,
       0,
       std::nullopt},
      {"an exit fill of 40 on a sold leg of 100 leaves 60",
       sold_straddle(),
       rule(),
       false,
       plan({exit_order(kCe, 100, true), exit_order(kPe, 100, true)}, {au::Effect::ExitMain{}}),
       {{40, 120.0}, {100, 80.0}},
       {position(kCe, -60, 40, 100), position(kPe, 0, 100, 100)},
       false,
       au::Cycle{.main = {leg(kCe, 60, false, {-60, 40, 100}, 100.0)},
                 .stop = 40.0,
                 .target = 60.0,
                 .total = 100,
                 .slice_quantity = 50,
                 .force_exit = true,
                 .entry_stopped = true},
       1,
       1,
       std::nullopt},
      {"an exit that filled nothing stops the entry but forces nothing",
       sold_straddle(),
       rule(),
       false,
       plan({exit_order(kCe, 100, true), exit_order(kPe, 100, true)}, {au::Effect::ExitMain{}}),
       {{0, 0.0}, {0, 0.0}},
       {position(kCe, -100, 0, 100), position(kPe, -100, 0, 100)},
       false,
       au::Cycle{.main = {sold(kCe, 100, 100.0), sold(kPe, 100, 95.0)},
                 .stop = 40.0,
                 .target = 60.0,
                 .total = 100,
                 .slice_quantity = 50,
                 .entry_stopped = true},
       1,
       1,
       std::nullopt},
      {"main legs gone from the positions end the cycle; the count stays",
       sold_straddle(),
       rule(),
       false,
       plan({exit_order(kCe, 100, true), exit_order(kPe, 100, true)}, {au::Effect::ExitMain{}}),
       {{100, 120.0}, {100, 80.0}},
       {position(kPe, 0, 100, 100)},
       false,
       std::nullopt,
       1,
       1,
       std::nullopt},
      {"main legs out with hedges left queue the hedges' exit",
       sold_straddle(100, {bought(kHedgeCe, 100, 10.0), bought(kHedgePe, 100, 12.0)}),
       rule(),
       false,
       plan({exit_order(kCe, 100, true), exit_order(kPe, 100, true)}, {au::Effect::ExitMain{}}),
       {{100, 120.0}, {100, 80.0}},
       {position(kCe, 0, 100, 100), position(kPe, 0, 100, 100), position(kHedgeCe, 100, 100, 0),
        position(kHedgePe, 100, 100, 0)},
       false,
       au::Cycle{.hedges = {bought(kHedgeCe, 100, 10.0), bought(kHedgePe, 100, 12.0)},
                 .stop = 40.0,
                 .target = 60.0,
                 .total = 100,
                 .slice_quantity = 50,
                 .force_exit = true,
                 .entry_stopped = true},
       1,
       1,
       hedge_exit},
      {"the hedges' exit closes the cycle",
       au::Cycle{.hedges = {bought(kHedgeCe, 100, 10.0), bought(kHedgePe, 100, 12.0)},
                 .force_exit = true},
       rule(),
       false,
       hedge_exit,
       {{100, 6.0}, {100, 7.0}},
       {position(kHedgeCe, 0, 100, 100), position(kHedgePe, 0, 100, 100)},
       false,
       std::nullopt,
       1,
       1,
       std::nullopt},
      {"a trim of one hedge queues the trim of the other; the exit is not forced",
       sold_straddle(50, {bought(kHedgeCe, 100, 10.0), bought(kHedgePe, 100, 12.0)}),
       rule(),
       false,
       plan({exit_order(kHedgeCe, 50, false)}, {au::Effect::TrimHedges{}}),
       {{50, 6.0}},
       {position(kCe, -50, 0, 50), position(kPe, -50, 0, 50), position(kHedgeCe, 50, 100, 50),
        position(kHedgePe, 100, 100, 0)},
       false,
       au::Cycle{
           .main = {sold(kCe, 50, 100.0), sold(kPe, 50, 95.0)},
           .hedges = {leg(kHedgeCe, 50, true, {50, 100, 50}, 10.0), bought(kHedgePe, 100, 12.0)},
           .stop = 40.0,
           .target = 60.0,
           .total = 100,
           .slice_quantity = 50,
           .entry_stopped = true},
       1,
       1,
       second_trim},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    au::Journal j = journal(c.before, c.rule, c.counted_before);
    std::vector<json> book;
    // Turns the plan and its fills into a submission whose orders have ended, and is handed the
    // empty book along with them; the same book then goes to the stage, which works out the fills
    // from it.
    const au::Submission s = finished_submission(c.plan, c.fills, c.entry_stopped, book);
    j.pending = s;
    // An unrelated plan waits in the queue, so the cases that expect an empty queue prove that the
    // stage clears it and the others that the stage replaces it.
    j.queued = plan({order(9999, 25, true)}, {au::Effect::Standard{}});
    // Copied before the stage runs, to compare the other rule's count afterwards.
    const au::Cycles other = j.cycles;

    // The stage edits the journal in place. It reads the submission from its own argument, so
    // clearing journal.pending along the way does not disturb it.
    const auto more = st::advance_straddle_cycle(j, s, book, c.positions);
    ASSERT_TRUE(more.has_value()) << more.error();
    EXPECT_EQ(*more, c.more);
    // A recorded submission must leave the journal, otherwise its fills could be added to the legs
    // a second time.
    EXPECT_FALSE(j.pending.has_value());
    EXPECT_EQ(j.queued, c.queued);
    const auto stored = j.cycles.active.find(kKey);
    // A cycle without legs is erased rather than stored empty, so the absent case is checked as
    // firmly as the stored one.
    if (c.after) {
      ASSERT_NE(stored, j.cycles.active.end());
      EXPECT_EQ(stored->second, *c.after);
    } else {
      EXPECT_EQ(stored, j.cycles.active.end());
    }
    const auto count = j.cycles.entries.find(kKey);
    // A missing count reads as 0, matching how journal() builds it.
    EXPECT_EQ(count == j.cycles.entries.end() ? 0 : count->second, c.counted_after);
    EXPECT_EQ(j.cycles.entries.at("straddleRules:other"), other.entries.at("straddleRules:other"));
  }
}

struct FailureCase {
  const char* name;
  au::Cycle before;
  au::Plan plan;
  std::vector<Fill> fills;
  std::vector<am::Position> positions;
  const char* text;
  // True when the positions may simply lag behind the fills, so that the same submission can be
  // tried again later; false when waiting does not help.
  bool transient;
};

TEST(StraddleCycle, RefusalsLeaveTheJournalAsItWas) {
  // A leg that owns this maximum less 10 cannot take a fill of 50 without leaving the 64-bit
  // range, which has to end in an error and not in a wrapped number.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const au::Plan slice = plan(kMainOrders, entry_main(40.0, 60.0));
  // Closes only the first main leg, so the other one is reconciled without a fill of its own.
  const au::Plan ce_exit = plan({exit_order(kCe, 100, true)}, {au::Effect::ExitMain{}});
  // Some refusals turn on small differences. A net of -100 is right after a second slice of 50,
  // yet 10 bought and 110 sold show a trade that was not the cycle's, so the net alone does not
  // settle it. An exit fill of 40 on a leg of 100 must leave -60, 40, 100; a position of -60, 50,
  // 110 has the right net and is still refused. An average of (50 x -1000 + 50 x 100) / 100 = -450
  // is not above 0. 50 x 1e308 lies beyond the largest double, about 1.8e308.
  const std::vector<FailureCase> cases = {
      {"a standard plan is no straddle stage",
       sold_straddle(50),
       plan({order(kCe, 50, false)}, {au::Effect::Standard{}}),
       {{50, 100.0}},
       {position(kCe, -100, 0, 100)},
       "Invalid straddle execution stage",
       false},
      {"an exit of an instrument the cycle does not own",
       sold_straddle(),
       plan({exit_order(kHedgeCe, 100, false)}, {au::Effect::ExitMain{}}),
       {{100, 5.0}},
       {position(kHedgeCe, 0, 100, 100)},
       "Straddle exit ownership missing",
       false},
      {"a fill without a price",
       au::Cycle{},
       slice,
       {{50, 0.0}, {50, 95.0}},
       {position(kCe, -50, 0, 50), position(kPe, -50, 0, 50)},
       "Fill quantity or price could not be reconciled",
       false},
      {"a fill above the order",
       au::Cycle{},
       slice,
       {{75, 100.0}, {50, 95.0}},
       {position(kCe, -75, 0, 75), position(kPe, -50, 0, 50)},
       "Fill quantity or price could not be reconciled",
       false},
      {"an average beyond the largest double",
       au::Cycle{.main = {sold(kCe, 50, 1e308), sold(kPe, 50, 95.0)}},
       slice,
       {{50, 100.0}, {50, 95.0}},
       {position(kCe, -100, 0, 100), position(kPe, -100, 0, 100)},
       "Fill quantity or price could not be reconciled",
       false},
      {"a fill the positions do not show yet",
       au::Cycle{},
       slice,
       {{50, 100.0}, {50, 95.0}},
       {position(kPe, -50, 0, 50)},
       "Waiting for owned straddle fills in broker positions",
       true},
      {"an owned quantity beyond 64 bits",
       au::Cycle{.main = {sold(kCe, kMax - 10, 100.0)}},
       slice,
       {{50, 100.0}, {50, 95.0}},
       {position(kCe, -50, 0, 50), position(kPe, -50, 0, 50)},
       "Straddle quantity overflow",
       false},
      {"a net that does not show the fill yet",
       au::Cycle{},
       slice,
       {{50, 100.0}, {50, 95.0}},
       {position(kCe, -25, 0, 25), position(kPe, -50, 0, 50)},
       "Waiting for owned straddle quantity reconciliation",
       true},
      {"the user traded the leg's instrument during the slice",
       sold_straddle(50),
       slice,
       {{50, 100.0}, {50, 95.0}},
       {position(kCe, -100, 10, 110), position(kPe, -100, 0, 100)},
       "Straddle fills overlap an external position change",
       false},
      {"an average that is not above 0",
       au::Cycle{.main = {sold(kCe, 50, -1000.0), sold(kPe, 50, 95.0)}},
       slice,
       {{50, 100.0}, {50, 95.0}},
       {position(kCe, -100, 0, 100), position(kPe, -100, 0, 100)},
       "Waiting for straddle fill ownership",
       true},
      {"a sold leg of 100 with an exit fill of 40 still short 100",
       sold_straddle(),
       ce_exit,
       {{40, 120.0}},
       {position(kCe, -100, 0, 100), position(kPe, -100, 0, 100)},
       "Waiting for straddle exit positions to reconcile",
       true},
      {"a sold leg whose sold quantity grew after its exit",
       sold_straddle(),
       ce_exit,
       {{40, 120.0}},
       {position(kCe, -60, 50, 110), position(kPe, -100, 0, 100)},
       "Owned straddle position changed outside its execution; review positions",
       false},
      {"a position above the owned quantity",
       au::Cycle{.main = {leg(kCe, 50, false, {-100, 0, 100}, 100.0)}},
       ce_exit,
       {{40, 120.0}},
       {position(kCe, -60, 40, 100)},
       "Owned straddle position changed outside its execution; review positions",
       false},
      {"a bought hedge that turned short",
       sold_straddle(100, {bought(kHedgeCe, 100, 10.0)}),
       plan({exit_order(kHedgeCe, 100, false)}, {au::Effect::TrimHedges{}}),
       {{150, 6.0}},
       {position(kCe, -100, 0, 100), position(kPe, -100, 0, 100),
        position(kHedgeCe, -50, 100, 150)},
       "Owned straddle position changed outside its execution; review positions",
       false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    au::Journal j = journal(c.before, rule(), 1);
    std::vector<json> book;
    const au::Submission s = finished_submission(c.plan, c.fills, false, book);
    j.pending = s;
    j.queued = plan({order(9999, 25, true)}, {au::Effect::Standard{}});
    // Copied after the submission and the queue are in place, so the comparison at the end covers
    // them as well as the cycle and the count.
    const au::Journal original = j;

    const auto more = st::advance_straddle_cycle(j, s, book, c.positions);
    ASSERT_FALSE(more.has_value());
    EXPECT_EQ(more.error(), c.text);
    // The text itself carries the kind of the error: a message that begins with "Waiting" is the
    // transient one. Rewording a message can therefore change how it is classified.
    EXPECT_EQ(more.error().starts_with("Waiting"), c.transient);
    // No partial result may stay behind. With the submission still pending and the legs as they
    // were, a later attempt starts from the same point.
    EXPECT_EQ(j, original);
  }
}

TEST(StraddleCycle, FillsAreRecordedOnlyForOrdersThatFilled) {
  // The summary may be shorter than the plan; the orders beyond it take no part, and an order
  // that filled nothing adds no leg.
  const std::vector<au::Order> orders = {order(kCe, 50, false), order(kPe, 50, false),
                                         order(kHedgeCe, 50, true)};
  // The second field is the sum of quantity times price and not an average: 50 x 95 = 4750, which
  // gives the leg its average of 95. Two summaries face three orders, so the hedge order has none.
  const std::vector<au::FillSummary> fills = {{0, 0.0}, {50, 50 * 95.0}};
  const auto legs =
      st::record_straddle_fills({}, orders, fills, std::vector{position(kPe, -50, 0, 50)});
  ASSERT_TRUE(legs.has_value()) << legs.error();
  EXPECT_EQ(*legs, std::vector{sold(kPe, 50, 95.0)});

  // A negative quantity is refused as a bad fill although no positions are given at all; it does
  // not end up as a wait for positions.
  const std::vector<au::FillSummary> negative = {{-5, 100.0}};
  EXPECT_EQ(st::record_straddle_fills({}, orders, negative, {}).error(),
            "Fill quantity or price could not be reconciled");
}

struct ExitCase {
  const char* name;
  au::Cycle cycle;
  // Besides the stop and target distances stored in the cycle, the rule can give price levels of
  // its own, which are read from here.
  json rule;                              // null: no rule
  std::map<std::uint32_t, double> fresh;  // prices received now
  // A price this old counts as missing, so a leg that has only this one leaves the decision open.
  std::map<std::uint32_t, double> stale;  // prices received 16 s ago
  st::ExitDecision decision;
  // The sum of the main legs' prices per unit, not multiplied by quantity: 90 + 90 = 180 for legs
  // of 50. It stays 0 while a price is missing or when there are no main legs.
  double premium;
};

TEST(StraddleCycle, ExitIsDueAtTheStopOrTargetLevels) {
  using D = st::ExitDecision;
  // Entry premium 200: 100 + 100.
  const auto short_cycle = [](double stop, double target, bool forced = false) {
    // Sold legs gain when premium falls. From the entry premium of 200, a stop distance of 50 puts
    // the stop at 250 and a target distance of 60 puts the target at 140.
    return au::Cycle{.main = {sold(kCe, 50, 100.0), sold(kPe, 50, 100.0)},
                     .stop = stop,
                     .target = target,
                     .force_exit = forced};
  };
  // The mirror image for bought legs: a stop of 50 lies at 200 - 50 = 150 and a target of 60 at
  // 200 + 60 = 260.
  const auto long_cycle = [](double stop, double target) {
    return au::Cycle{
        .main = {leg(kCe, 50, true, {50, 50, 0}, 100.0), leg(kPe, 50, true, {50, 50, 0}, 100.0)},
        .stop = stop,
        .target = target};
  };
  // What the table fixes: a level is met when the premium reaches it exactly. A numeric slPrice
  // above 0 takes the place of the stop distance, even if the rule is disabled, while 0 falls back
  // to the distance. A distance of 0 without a price level means there is no level, so the cycle
  // holds at any premium. A forced exit skips the levels but still waits for fresh prices of the
  // main legs; with hedges alone it needs no price.
  const std::vector<ExitCase> cases = {
      {"a forced exit waits for every main leg's price",
       short_cycle(50, 0, true),
       rule(),
       {{kCe, 130.0}},
       {{kPe, 120.0}},
       D::undecided,
       0.0},
      {"a forced exit with fresh prices",
       short_cycle(50, 0, true),
       rule(),
       {{kCe, 90.0}, {kPe, 90.0}},
       {},
       D::exit,
       180.0},
      {"short: the stop is met at exactly 250",
       short_cycle(50, 0),
       rule(),
       {{kCe, 130.0}, {kPe, 120.0}},
       {},
       D::exit,
       250.0},
      {"short: 249.5 holds",
       short_cycle(50, 0),
       rule(),
       {{kCe, 130.0}, {kPe, 119.5}},
       {},
       D::hold,
       249.5},
      {"slPrice 0 falls back to the stop distance",
       short_cycle(50, 0),
       rule({{"slPrice", 0}}),
       {{kCe, 130.0}, {kPe, 120.0}},
       {},
       D::exit,
       250.0},
      {"slPrice 260 holds at 250 whatever the stop",
       short_cycle(50, 0),
       rule({{"slPrice", 260}}),
       {{kCe, 130.0}, {kPe, 120.0}},
       {},
       D::hold,
       250.0},
      {"slPrice 260 is met at 260",
       short_cycle(50, 0),
       rule({{"slPrice", 260.0}}),
       {{kCe, 130.0}, {kPe, 130.0}},
       {},
       D::exit,
       260.0},
      {"a disabled rule's slPrice still counts",
       short_cycle(50, 0),
       rule({{"slPrice", 260}, {"enabled", false}}),
       {{kCe, 130.0}, {kPe, 120.0}},
       {},
       D::hold,
       250.0},
      {"slPrice given as text is no level",
       short_cycle(0, 0),
       rule({{"slPrice", "240"}}),
       {{kCe, 130.0}, {kPe, 120.0}},
       {},
       D::hold,
       250.0},
      {"short: the target is met at 140",
       short_cycle(50, 60),
       rule(),
       {{kCe, 70.0}, {kPe, 70.0}},
       {},
       D::exit,
       140.0},
      {"targetPrice 150 without a distance",
       short_cycle(0, 0),
       rule({{"targetPrice", 150}}),
       {{kCe, 75.0}, {kPe, 75.0}},
       {},
       D::exit,
       150.0},
      {"long: the stop is met at 150",
       long_cycle(50, 60),
       rule(),
       {{kCe, 75.0}, {kPe, 75.0}},
       {},
       D::exit,
       150.0},
      {"long: the target is met at 260",
       long_cycle(50, 60),
       rule(),
       {{kCe, 130.0}, {kPe, 130.0}},
       {},
       D::exit,
       260.0},
      {"long: between the levels holds",
       long_cycle(50, 60),
       rule(),
       {{kCe, 130.0}, {kPe, 129.0}},
       {},
       D::hold,
       259.0},
      {"no levels hold",
       short_cycle(0, 0),
       nullptr,
       {{kCe, 500.0}, {kPe, 1.0}},
       {},
       D::hold,
       501.0},
      {"hedges without main legs, not forced",
       au::Cycle{.hedges = kHedges},
       rule(),
       {},
       {},
       D::undecided,
       0.0},
      {"hedges without main legs, forced",
       au::Cycle{.hedges = kHedges, .force_exit = true},
       rule(),
       {},
       {},
       D::exit,
       0.0},
  };

  // The clock stands still for the whole test. Age comes only from dating a tick back, so the
  // result does not depend on how fast the test runs.
  ManualMonotonicClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    au::PriceState prices;
    for (const auto& [token, price] : c.fresh) prices.ticks[token] = {price, clock.now()};
    // A tick is present here, only old, so this tests the age check and not the handling of an
    // unknown token.
    for (const auto& [token, price] : c.stale) prices.ticks[token] = {price, clock.now() - 16s};
    const json rules = {
        {"straddleRules", c.rule.is_null() ? json::array() : json::array({c.rule})}};
    const auto check = st::straddle_exit_due(c.cycle, prices, clock, rules, kKey);
    EXPECT_EQ(check.decision, c.decision);
    EXPECT_DOUBLE_EQ(check.premium, c.premium);
  }
}

// Entry needs a rule that is switched on beyond doubt, so the checks are strict about type:
// enabled must be the boolean true and uniqueId must be text.
TEST(StraddleCycle, FindsOnlyEnabledStraddleRules) {
  const struct {
    const char* name;
    json list;
    std::string key;
    bool found;
  } cases[] = {
      {"enabled", json::array({rule()}), kKey, true},
      {"enabled given as the text true", json::array({rule({{"enabled", "true"}})}), kKey, false},
      {"enabled missing", json::array({{{"uniqueId", "s1"}}}), kKey, false},
      {"a key of another rule family", json::array({rule()}), "priceDiffRules:s1", false},
      {"a key with the prefix not at its start", json::array({rule()}), "xstraddleRules:s1", false},
      {"a disabled copy is passed over", json::array({rule({{"enabled", false}}), rule()}), kKey,
       true},
      {"a numeric uniqueId", json::array({rule({{"uniqueId", 1}})}), "straddleRules:1", false},
      {"another id", json::array({rule()}), "straddleRules:s2", false},
      {"straddleRules not a list", rule(), kKey, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds an object with one member, so a list that is not an array reaches the function as a
    // plain object value.
    EXPECT_EQ(st::find_straddle_rule({{"straddleRules", c.list}}, c.key), c.found);
  }
  // Rules that are null altogether give a plain no, not an exception.
  EXPECT_FALSE(st::find_straddle_rule(nullptr, kKey));
}

TEST(StraddleCycle, LegExitsNeedEveryPositionAtItsBaseline) {
  const std::vector<au::Leg> legs = {sold(kCe, 50, 100.0), sold(kPe, 50, 95.0)};
  // Both legs are bought back in the size they own, and the plan expects the very baselines it was
  // made from, so a position that moves before the orders go out can be noticed.
  au::Plan both;
  both.key = kKey;
  both.orders = {exit_order(kCe, 50, true), exit_order(kPe, 50, true)};
  both.expected = {{key_of(kCe), {-50, 0, 50}}, {key_of(kPe), {-50, 0, 50}}};
  both.effect = {au::Effect::ExitMain{}};

  // The plan covers all legs or does not exist: one leg that cannot be matched withdraws the exit
  // of the others too. A position of 50 with a lot of 20 is not in whole lots, and a leg that owns
  // 25 does not match 50 open units. With no legs the answer is no plan rather than a plan without
  // orders.
  const struct {
    const char* name;
    std::vector<au::Leg> legs;
    std::vector<am::Position> positions;
    std::optional<au::Plan> plan;
  } cases[] = {
      {"both at their baselines",
       legs,
       {position(kCe, -50, 0, 50), position(kPe, -50, 0, 50)},
       both},
      {"one position changed its baseline: no plan at all",
       legs,
       {position(kCe, -50, 0, 50), position(kPe, -75, 0, 75)},
       std::nullopt},
      {"a same-key position at another baseline is skipped",
       legs,
       {position(kCe, -75, 0, 75), position(kCe, -50, 0, 50), position(kPe, -50, 0, 50)},
       both},
      {"a position not in whole lots",
       legs,
       {position(kCe, -50, 0, 50, 20), position(kPe, -50, 0, 50)},
       std::nullopt},
      {"a position gone", legs, {position(kPe, -50, 0, 50)}, std::nullopt},
      {"the owned quantity is not the open one",
       {leg(kCe, 25, false, {-50, 0, 50}, 100.0)},
       {position(kCe, -50, 0, 50)},
       std::nullopt},
      {"no legs", {}, {position(kCe, -50, 0, 50)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The effect is passed in and copied into the plan, so the same function can serve main legs
    // and hedges.
    EXPECT_EQ(st::plan_leg_exits(kKey, c.legs, c.positions, {au::Effect::ExitMain{}}), c.plan);
  }
}

TEST(StraddleCycle, HedgesAreTrimmedDownToTheSmallestMainLeg) {
  // The smaller main leg sets the limit, here 40 units of the 50 and 40 sold.
  const auto positions = std::vector{position(kCe, -50, 0, 50), position(kPe, -40, 0, 40),
                                     position(kHedgeCe, 75, 75, 0), position(kHedgePe, 40, 40, 0)};
  const au::Cycle cycle{.main = {sold(kCe, 50, 100.0), sold(kPe, 40, 95.0)},
                        .hedges = {bought(kHedgeCe, 75, 10.0), bought(kHedgePe, 40, 12.0)}};
  au::Plan trim;
  trim.key = kKey;
  // 75 held less 40 needed leaves 35 to sell. The other hedge holds exactly 40 and gets no order.
  trim.orders = {exit_order(kHedgeCe, 35, false)};
  // All four legs are expected at their baselines, including those the plan does not trade,
  // because the size of the trim rests on the main legs as well.
  trim.expected = {{key_of(kCe), {-50, 0, 50}},
                   {key_of(kPe), {-40, 0, 40}},
                   {key_of(kHedgeCe), {75, 75, 0}},
                   {key_of(kHedgePe), {40, 40, 0}}};
  trim.effect = {au::Effect::TrimHedges{}};
  EXPECT_EQ(st::plan_straddle_exit_orders(cycle, kKey, positions), trim);

  // Both hedges already equal the smallest main leg, so there is nothing to trim and the result is
  // no plan.
  au::Cycle level = cycle;
  level.hedges = {bought(kHedgeCe, 40, 10.0), bought(kHedgePe, 40, 12.0)};
  EXPECT_EQ(
      st::plan_straddle_exit_orders(
          level, kKey, std::vector{position(kHedgeCe, 40, 40, 0), position(kHedgePe, 40, 40, 0)}),
      std::nullopt);

  // Without main legs the hedges are closed whole.
  au::Cycle hedged_only{.hedges = {bought(kHedgeCe, 75, 10.0)}};
  au::Plan close;
  close.key = kKey;
  close.orders = {exit_order(kHedgeCe, 75, false)};
  close.expected = {{key_of(kHedgeCe), {75, 75, 0}}};
  close.effect = {au::Effect::ExitHedges{}};
  EXPECT_EQ(st::plan_straddle_exit_orders(hedged_only, kKey, positions), close);
}

TEST(StraddleCycle, BaselinesTellTheCyclesOwnPositions) {
  // The hedge shares the first main leg's key with another baseline: the later leg wins the map.
  au::Leg shared = bought(kCe, 25, 10.0);
  // The first main leg and the first hedge have the same key with the baselines -50, 0, 50 and 25,
  // 25, 0; the map can keep only one of them.
  const au::Cycle cycle{.main = {sold(kCe, 50, 100.0), sold(kPe, 50, 95.0)},
                        .hedges = {shared, bought(kHedgePe, 50, 12.0)},
                        .total = 50};
  EXPECT_EQ(st::cycle_leg_baseline(cycle),
            (std::map<std::string, au::Quantities>{{key_of(kCe), {25, 25, 0}},
                                                   {key_of(kPe), {-50, 0, 50}},
                                                   {key_of(kHedgePe), {50, 50, 0}}}));
  // What is left to sell is the total less what the main legs own: 50 - 50 = 0, then 100 - 30 =
  // 70, and the whole total of 100 while there are no main legs. Hedges do not count towards it.
  EXPECT_EQ(st::remaining_entry_quantity(cycle), 0);
  EXPECT_EQ(st::remaining_entry_quantity(au::Cycle{.main = {sold(kCe, 30, 1.0)}, .total = 100}),
            70);
  EXPECT_EQ(st::remaining_entry_quantity(au::Cycle{.total = 100}), 100);

  // Ownership is tested against the legs themselves and not the map above: the position at -50 of
  // the shared key is owned although the map keeps the hedge's baseline for it. Key and all three
  // quantities have to agree, so a trade by the user in the same instrument makes the position
  // foreign.
  const struct {
    const char* name;
    am::Position position;
    bool owned;
  } cases[] = {
      {"a main leg at its baseline", position(kPe, -50, 0, 50), true},
      {"a hedge at its baseline", position(kHedgePe, 50, 50, 0), true},
      {"either leg of a shared key", position(kCe, -50, 0, 50), true},
      {"a main leg the user added to", position(kPe, -75, 0, 75), false},
      {"a hedge the user sold from", position(kHedgePe, 25, 50, 25), false},
      {"a position under another product",
       [] {
         auto p = position(kPe, -50, 0, 50);
         // The product is part of the key, so identical quantities under another product still
         // belong to no leg.
         p.product_type = "MIS";
         return p;
       }(),
       false},
      {"an instrument of no leg", position(kHedgeCe, 50, 50, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(st::position_matches_baseline(cycle, c.position), c.owned);
  }
}

}  // namespace
