/*
 * Decides whether an edited set of rules may replace the stored one, and clears the armed
 * session's memory of what was edited. merge_straddle_config first runs the two checks against
 * work in flight, then re-arms completed legs in `next`, then validates the straddle values; the
 * first refusal is returned. changed_rule_keys is the second stage: it compares the same two
 * settings again and erases session entries by trigger key. Those keys are built from text here,
 * so they must match the keys the evaluation sections use, or an edited rule would keep its old
 * fired state.
 */
#include "app/src/automation/evaluator/merge.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/src/automation/json_equal.h"
#include "app/src/automation/straddle/cycle.h"

namespace app::automation::evaluator {

using nlohmann::json;

namespace {

// The members of a straddle rule that may not change while its cycle or order is in flight.
constexpr std::array<std::string_view, 17> kEntryConfiguration{
    "index",         "expiry",          "strikeMode",        "fixedStrike", "atmOffset",
    "side",          "comparator",      "triggerValue",      "quantity",    "entryMode",
    "sliceQuantity", "slPoints",        "targetPoints",      "counter",     "autoHedgeEnabled",
    "autoHedgeDistance", "clearedAt"};

// The members of a price rule compared for every leg when deciding whether it was edited.
constexpr std::array<std::string_view, 9> kRuleConfiguration{
    "enabled", "action",    "steps",         "moveAwaySteps",        "way",
    "triggerValue", "isAutoEnabled", "autoUpdateMode", "autoEnabledPercentage"};

// Each name is both a member of the `global` settings and the trigger key that global_protection
// fires under, so one string serves for the comparison and for the erase in changed_rule_keys.
constexpr std::array<std::string_view, 4> kGlobalLimits{"accountSL", "accountTarget",
                                                        "atmStraddleSL", "atmStraddleTarget"};

struct LegNames {
  std::string_view upper;  // in trigger keys
  std::string pts, trigger, instrument, completed;
};

// Built on the first call and shared by later ones.
const std::array<LegNames, 2>& legs() {
  static const std::array<LegNames, 2> kLegs{
      LegNames{"CE", "cePts", "ceTriggerValue", "ceInstrumentId", "ceCompleted"},
      LegNames{"PE", "pePts", "peTriggerValue", "peInstrumentId", "peCompleted"}};
  return kLegs;
}

// Adding a member with the value null is no edit, while changing 1 to 1.0 is one.
bool same_member(const json& a, const json& b, std::string_view name) {
  return json_equal(rule_member(a, name), rule_member(b, name));
}

// Strict on type: a missing member, null, 1 or the text "true" all count as not enabled.
bool is_true(const json& value) {
  return value.is_boolean() && value.get<bool>();
}

// The pointer leads into `rule` itself, so it is good only while that member stays in place. A
// non-null result also proves that `rule` is an object.
const std::string* text_id(const json& rule) {
  const json& uid = rule_member(rule, "uniqueId");
  return uid.is_string() ? &uid.get_ref<const std::string&>() : nullptr;
}

// One row map entry in its JSON form, where a missing entry and a cleared one are both null.
template <class Map, class ToJson>
json entry_value(const Map& map, const std::string& key, ToJson to_json) {
  const auto it = map.find(key);
  return it == map.end() ? json() : to_json(it->second);
}

json optional_number(const std::optional<double>& v) {
  return v ? json(*v) : json();
}

// Compares all that protects one row: stop, target, both exit fractions and trailing. Going
// through JSON makes a cleared price equal to a missing one, unlike entry_changed below. A missing
// fraction and an explicit 1.0 still differ here, although both mean a full exit.
bool row_entries_equal(const Protection& a, const Protection& b, const std::string& key) {
  const auto number = [](double v) { return json(v); };
  const auto trailing = [](const Trailing& t) { return json(trailing_value(t)); };
  return json_equal(entry_value(a.rowSls, key, optional_number),
                    entry_value(b.rowSls, key, optional_number)) &&
         json_equal(entry_value(a.rowTargets, key, optional_number),
                    entry_value(b.rowTargets, key, optional_number)) &&
         json_equal(entry_value(a.rowSlExitFractions, key, number),
                    entry_value(b.rowSlExitFractions, key, number)) &&
         json_equal(entry_value(a.rowTargetExitFractions, key, number),
                    entry_value(b.rowTargetExitFractions, key, number)) &&
         json_equal(entry_value(a.rowTrailingConfigs, key, trailing),
                    entry_value(b.rowTrailingConfigs, key, trailing));
}

// Missing, cleared and a number are three states; numbers compare exactly.
template <class Map>
bool entry_changed(const Map& a, const Map& b, const std::string& key) {
  const auto x = a.find(key);
  const auto y = b.find(key);
  // Present on one side only is a change, even if the entry that is there holds a cleared price.
  // Past this line both iterators are valid or both are at the end, so testing `x` alone is enough
  // before reading both.
  if ((x == a.end()) != (y == b.end())) return true;
  return x != a.end() && !(x->second == y->second);
}

std::expected<void, std::string> check_keys_in_flight(const Settings& old_settings,
                                                      const Settings& next,
                                                      const Journal& journal) {
  // Points at keys inside the journal, which stays unchanged during the check. The same key may be
  // listed twice, for instance as pending and as an active cycle; it is then just compared twice.
  std::vector<const std::string*> keys;
  if (journal.queued) keys.push_back(&journal.queued->key);
  if (journal.pending) keys.push_back(&journal.pending->plan.key);
  for (const auto& [key, cycle] : journal.cycles.active) keys.push_back(&key);
  for (const std::string* key : keys) {
    if (!key->starts_with(straddle::kRuleKeyPrefix)) continue;
    const json* old_rule = straddle::straddle_rule(old_settings.rules, *key);
    // With no stored rule there is nothing to compare, so the edit is not refused on account of
    // this key.
    if (!old_rule) continue;
    const json* new_rule = straddle::straddle_rule(next.rules, *key);
    if (!new_rule) return std::unexpected(std::string(kCloseCycleFirst));
    // Members outside the list, such as `slPrice` and `targetPrice`, stay editable during a cycle.
    for (auto name : kEntryConfiguration) {
      if (!same_member(*old_rule, *new_rule, name)) {
        return std::unexpected(std::string(kEntryConfigurationFixed));
      }
    }
  }
  return {};
}

std::expected<void, std::string> check_pending_exit_rows(const Settings& old_settings,
                                                         const Settings& next,
                                                         const Journal& journal) {
  if (!journal.pending) return {};
  // Looks only at the positions named in the pending plan's `expected` map; the rows of other
  // positions may be edited meanwhile.
  for (const auto& [key, quantities] : journal.pending->plan.expected) {
    if (!row_entries_equal(old_settings.rows, next.rows, key)) {
      return std::unexpected(std::string(kWaitForPendingExit));
    }
  }
  return {};
}

// Clears completion in `next` for each leg whose settings differ from the stored rule, matching
// rules by `uniqueId` and not by place in the list, so reordering alone re-arms nothing.
void rearm_price_legs(const Settings& old_settings, Settings& next) {
  for (std::string_view category : {"priceCheckRules", "priceActionRules"}) {
    if (!next.rules.is_object()) return;
    const auto list = next.rules.find(category);
    if (list == next.rules.end() || !list->is_array()) continue;
    for (auto& rule : *list) {
      const std::string* id = text_id(rule);
      if (!id) continue;
      const json* old_rule = find_rule_by_id(old_settings.rules, category, *id);
      // A rule without a stored counterpart keeps the completion members it was saved with.
      if (!old_rule) continue;
      // Switching a rule from off to on re-arms both legs even if nothing else changed.
      const bool enabled_now = !is_true(rule_member(*old_rule, "enabled")) &&
                               is_true(rule_member(rule, "enabled"));
      for (const auto& leg : legs()) {
        bool changed = enabled_now;
        // The first three members belong to one leg and the last three to both: a new `cePts`
        // re-arms CE only, a new `steps` re-arms CE and PE.
        for (std::string_view name : {std::string_view(leg.pts), std::string_view(leg.trigger),
                                      std::string_view(leg.instrument), std::string_view("action"),
                                      std::string_view("steps"),
                                      std::string_view("moveAwaySteps")}) {
          changed = changed || !same_member(*old_rule, rule, name);
        }
        // Creates the member when it is absent. Indexing by name is valid because text_id has
        // shown the rule to be an object.
        if (changed) rule[leg.completed] = false;
      }
    }
  }
}

// Null, which also stands for a missing member, counts as cleared. Zero, negative numbers and text
// are refused.
bool positive_price_or_cleared(const json& v) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d > 0.0;
}

bool whole_slice_quantity(const json& v) {
  // Unsigned values are read first, since one above the signed 64-bit range would not survive the
  // signed read below. A float such as 2.0 is refused even though it is whole.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() >= 1;
  return v.is_number_integer() && v.get<std::int64_t>() >= 1;
}

std::expected<void, std::string> check_straddle_protection(const Settings& next) {
  const json& list = rule_member(next.rules, "straddleRules");
  if (!list.is_array()) return {};
  for (const auto& rule : list) {
    if (!rule.is_object()) continue;
    // Prices are checked on disabled rules too, while the slice quantity below matters only for an
    // enabled rule in conditional_slices mode.
    if (!positive_price_or_cleared(rule_member(rule, "slPrice")) ||
        !positive_price_or_cleared(rule_member(rule, "targetPrice"))) {
      return std::unexpected(std::string(kStraddlePricesPositive));
    }
    const json& mode = rule_member(rule, "entryMode");
    if (is_true(rule_member(rule, "enabled")) && mode.is_string() &&
        mode.get_ref<const std::string&>() == "conditional_slices" &&
        !whole_slice_quantity(rule_member(rule, "sliceQuantity"))) {
      return std::unexpected(std::string(kWholeLotSlices));
    }
  }
  return {};
}

// Confirmations may be stored under the plain key or with a ":true" or ":false" suffix, so all
// three forms go.
void forget_trigger(ArmedSession& session, const std::string& key) {
  session.fired.erase(key);
  session.confirmations.erase(key);
  session.confirmations.erase(key + ":true");
  session.confirmations.erase(key + ":false");
}

void reset_changed_rows(ArmedSession& session, const Protection& old_rows,
                        const Protection& new_rows, std::span<const model::Position> positions) {
  for (const auto& p : positions) {
    // Closed positions and other segments are left alone; only open derivative rows are reset.
    if (p.net_qty == 0 || !model::is_derivative_segment(p.exchange_segment)) continue;
    const std::string key = model::position_key(p);
    const bool sl_value_changed = entry_changed(old_rows.rowSls, new_rows.rowSls, key);
    const bool tp_changed = entry_changed(old_rows.rowTargets, new_rows.rowTargets, key);
    const bool sl_changed =
        sl_value_changed ||
        entry_changed(old_rows.rowTrailingConfigs, new_rows.rowTrailingConfigs, key);
    if (sl_changed) {
      // The live stop has to go with the trailing state: stop_in_force falls back on it whenever
      // it does not trail, so an old one would override the newly saved stop.
      session.live_stops.erase(key);
      session.trailing.erase(key);
      if (auto it = new_rows.rowTrailingConfigs.find(key); it != new_rows.rowTrailingConfigs.end()) {
        // emplace does not replace an existing entry, so the erase above is needed for the new
        // configuration to take effect.
        session.trailing.emplace(key, it->second);
      }
      session.fired.erase("row:" + key + ":SL");
    }
    if (tp_changed) session.fired.erase("row:" + key + ":TP");
    // A trailing-only edit leaves the baseline alone. A new stop or target price records the
    // quantities held now.
    if (sl_value_changed || tp_changed) {
      session.baseline.insert_or_assign(key, Quantities{p.net_qty, p.buy_qty, p.sell_qty});
    }
  }
}

void reset_changed_price_rules(ArmedSession& session, const json& old_rules,
                               const json& new_rules) {
  for (std::string_view category : {"priceCheckRules", "priceActionRules", "priceDiffRules"}) {
    const json& list = rule_member(new_rules, category);
    if (!list.is_array()) continue;
    // A price-difference rule has a single trigger key, so a change in either leg forgets that one
    // key. The other categories have one key per leg, such as "priceCheckRules:7:CE" for id "7".
    const bool one_key = category == "priceDiffRules";
    for (const auto& rule : list) {
      const std::string* id = text_id(rule);
      if (!id) continue;
      const std::string prefix = std::string(category) + ":" + *id;
      const json* old_rule = find_rule_by_id(old_rules, category, *id);
      // A rule new to the settings counts as changed. This also keeps the null `old_rule` from
      // being read, because each comparison below is skipped once `rule_changed` is true.
      bool rule_changed = !old_rule;
      for (auto name : kRuleConfiguration) {
        rule_changed = rule_changed || !same_member(*old_rule, rule, name);
      }
      for (const auto& leg : legs()) {
        const bool changed = rule_changed || !same_member(*old_rule, rule, leg.pts) ||
                             !same_member(*old_rule, rule, leg.trigger) ||
                             !same_member(*old_rule, rule, leg.instrument);
        if (!changed) continue;
        forget_trigger(session, one_key ? prefix : prefix + ":" + std::string(leg.upper));
      }
    }
  }
}

}  // namespace

const json& rule_member(const json& rule, std::string_view name) {
  // A static null lets the function return a reference in every case, and callers can hold on to
  // it.
  static const json kNull;
  if (!rule.is_object()) return kNull;
  const auto it = rule.find(name);
  return it == rule.end() ? kNull : *it;
}

// Ids are compared as text, so a numeric `uniqueId` never matches. The result points into `rules`
// and must not be kept across a change to that list.
const json* find_rule_by_id(const json& rules, std::string_view category, std::string_view id) {
  const json& list = rule_member(rules, category);
  if (!list.is_array()) return nullptr;
  for (const auto& rule : list) {
    const json& uid = rule_member(rule, "uniqueId");
    if (uid.is_string() && uid.get_ref<const std::string&>() == id) return &rule;
  }
  return nullptr;
}

std::expected<void, std::string> merge_straddle_config(const Settings& old_settings,
                                                       Settings& next, const Journal& journal) {
  // Both in-flight checks come before the first write, so a refusal from either leaves `next`
  // untouched.
  if (auto ok = check_keys_in_flight(old_settings, next, journal); !ok) return ok;
  if (auto ok = check_pending_exit_rows(old_settings, next, journal); !ok) return ok;
  rearm_price_legs(old_settings, next);
  return check_straddle_protection(next);
}

void changed_rule_keys(ArmedSession& session, const Settings& old_settings, const Settings& next,
                       std::span<const model::Position> positions) {
  // Drops the confirmations of unedited rules as well, so every condition has to be confirmed anew
  // after a save.
  session.confirmations.clear();
  reset_changed_rows(session, old_settings.rows, next.rows, positions);
  reset_changed_price_rules(session, old_settings.rules, next.rules);
  for (auto name : kGlobalLimits) {
    if (!same_member(old_settings.global, next.global, name)) session.fired.erase(std::string(name));
  }
}

}  // namespace app::automation::evaluator
