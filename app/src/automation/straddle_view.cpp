/*
 * Fills the runtime members of each straddle rule object from the cycle and the pending submission
 * that the journal holds under that rule's key. decorate_straddle_state walks the rule array,
 * writes the members that have a value with or without a cycle, sets the cycle members to null,
 * and then lets write_cycle replace those it can determine. Levels and quantities come from the
 * cycle functions, while strike and option type are read from the instruments of the broker
 * positions. The journal is only read; the changes go into the caller's settings.
 */
#include "app/src/automation/straddle_view.h"

#include <optional>
#include <string>
#include <variant>

#include "app/src/automation/straddle/cycle.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"

namespace app::automation {

namespace {

using foundation::json::find_member;
using foundation::json::string_member;
using model::Position;

// Holds each key that write_cycle and write_option_leg can set, so a value already in the rule
// object cannot outlive its cycle. A key added to either function belongs here too.
constexpr const char* kCycleKeys[] = {
    "sl",
    "target",
    "cycleId",
    "capturedAvgPrice",
    "capturedQty",
    "remainingQty",
    "capturedStrike",
    "capturedCeInstrumentId",
    "capturedPeInstrumentId",
    "positionCeQty",
    "positionPeQty",
    "entryStatus",
};

bool is_exit_stage(const Effect& effect) {
  return std::holds_alternative<Effect::ExitMain>(effect.value) ||
         std::holds_alternative<Effect::ExitHedges>(effect.value) ||
         std::holds_alternative<Effect::TrimHedges>(effect.value);
}

// A pending submission is judged before the stored cycle: an entry pending with no cycle stored
// yet gives "entering", not "idle".
const char* phase_of(const Submission* pending, const Cycle* cycle) {
  if (pending != nullptr) {
    if (is_exit_stage(pending->plan.effect)) return "exiting";
    return cycle != nullptr && cycle->force_exit ? "exiting" : "entering";
  }
  if (cycle == nullptr) return "idle";
  if (cycle->force_exit) return "exiting";
  return cycle->main.empty() ? "entering" : "in_position";
}

bool is_option_of(const Position& p, std::string_view type) {
  const auto* camel = string_member(p.instrument, "optionType");
  if (camel != nullptr && *camel == type) return true;
  const auto* snake = string_member(p.instrument, "option_type");
  return snake != nullptr && *snake == type;
}

// Token and owned quantity of the first main leg whose position is an option of `type`.
void write_option_leg(nlohmann::json& rule, const Cycle& cycle, std::span<const Position> positions,
                      std::string_view type, const char* id_name, const char* qty_name) {
  // Leg order decides, not position order. Without a match both members keep the null written
  // before write_cycle ran.
  for (const auto& leg : cycle.main) {
    for (const auto& p : positions) {
      if (model::position_key(p) != leg.position_key || !is_option_of(p, type)) continue;
      rule[id_name] = leg.order.token;
      rule[qty_name] = leg.order.quantity;
      return;
    }
  }
}

void write_cycle(nlohmann::json& rule, const std::string& key, const Cycle& cycle,
                 std::span<const Position> positions) {
  // The levels are computed from the same rule object that is being written, so a fixed price set
  // in the rule takes precedence here as well.
  const auto levels = straddle::straddle_levels(cycle, &rule);
  rule["sl"] = foundation::json::finite_or_null(levels.stop);
  rule["target"] = foundation::json::finite_or_null(levels.target);

  if (!cycle.main.empty()) {
    for (const auto& p : positions) {
      if (model::position_key(p) != cycle.main.front().position_key) continue;
      if (const auto* strike = find_member(p.instrument, "strike"))
        rule["capturedStrike"] = *strike;
      // Only the first position with the leg's key is consulted, even when its instrument has no
      // strike.
      break;
    }
  }

  double entry = 0.0;
  for (const auto& leg : cycle.main) entry += leg.average;
  rule["cycleId"] = key;
  rule["capturedAvgPrice"] = foundation::json::finite_or_null(entry);
  // The smallest leg counts as entered: with main legs of 50 and 75 and a total of 150, this is 50
  // and the remaining quantity is 100.
  rule["capturedQty"] = straddle::smallest_leg_quantity(cycle.main);
  const std::int64_t remaining = straddle::remaining_entry_quantity(cycle);
  rule["remainingQty"] = remaining;
  // A stopped entry is reported first, even when nothing remains to be entered.
  rule["entryStatus"] = cycle.entry_stopped ? "entry_stopped"
                        : remaining == 0    ? "fully_entered"
                                            : "waiting_condition";

  write_option_leg(rule, cycle, positions, "CE", "capturedCeInstrumentId", "positionCeQty");
  write_option_leg(rule, cycle, positions, "PE", "capturedPeInstrumentId", "positionPeQty");
}

}  // namespace

void decorate_straddle_state(Settings& settings, const Journal& journal,
                             std::span<const Position> positions) {
  nlohmann::json& rules = settings.rules;
  if (!rules.is_object()) return;
  const auto list = rules.find("straddleRules");
  if (list == rules.end()) {
    rules["straddleRules"] = nullptr;
    return;
  }
  if (!list->is_array()) return;

  const Submission* pending = journal.pending ? &*journal.pending : nullptr;
  for (auto& rule : *list) {
    const auto* unique_id = string_member(rule, "uniqueId");
    if (unique_id == nullptr) continue;
    const std::string key = straddle::straddle_rule_key(*unique_id);

    const auto count = journal.cycles.entries.find(key);
    const auto active = journal.cycles.active.find(key);
    const Cycle* cycle = active != journal.cycles.active.end() ? &active->second : nullptr;
    // The journal has a single pending submission, so it counts for a rule only when its plan
    // carries that rule's key.
    const Submission* mine = pending != nullptr && pending->plan.key == key ? pending : nullptr;

    rule["executedCount"] = count != journal.cycles.entries.end() ? count->second : 0;
    rule["cycleActive"] = cycle != nullptr;
    rule["protectionActive"] = cycle != nullptr && !cycle->main.empty();
    rule["isExecuting"] = mine != nullptr;
    rule["phase"] = phase_of(mine, cycle);
    // Must run before write_cycle, which leaves out members it finds no position for.
    for (const char* name : kCycleKeys) rule[name] = nullptr;
    if (cycle != nullptr) write_cycle(rule, key, *cycle, positions);
  }
}

}  // namespace app::automation
