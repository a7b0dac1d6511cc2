/*
 * Serves the page's automation commands: view, save, arm or disarm, and discard a queued
 * continuation. Each takes the automation's mutex, and those that change something first check the
 * window, the restart flag and the account. A save builds patched settings from the stored ones,
 * merges the straddle configuration, and persists a journal copy in which counters and outdated
 * plans have been adjusted; after that an armed session is told what changed. Edits to the journal
 * go through the persist helpers, so a refused patch or a failed write returns before the session
 * is altered. The replies are built by one view function from the state under the lock.
 */
#include "app/src/automation/commands.h"

#include <set>
#include <utility>
#include <vector>

#include "app/src/automation/evaluator/merge.h"
#include "app/src/automation/json_equal.h"
#include "app/src/automation/store.h"
#include "app/src/automation/straddle/cycle.h"
#include "app/src/automation/straddle_view.h"
#include "foundation/src/json/decode.h"

namespace app::automation {

namespace {

using nlohmann::json;

using evaluator::find_rule_by_id;
using evaluator::rule_member;

// The row maps as the view shows them, built straight from the maps: the view is asked for
// every 750 ms while the runtime loop waits for the same lock, so no text round trip here.
json optional_number(const std::optional<double>& v) {
  // An absent value becomes JSON null, so the page still finds the key.
  return v ? json(*v) : json();
}

json trailing_json(const Trailing& t) {
  json out = json::object();
  out["enabled"] = t.enabled;
  out["baseSL"] = optional_number(t.baseSL);
  out["referencePrice"] = optional_number(t.referencePrice);
  out["bestPrice"] = optional_number(t.bestPrice);
  out["mode"] = t.mode;
  out["ratio"] = t.ratio;
  return out;
}

// The map's keys come in ascending order, the order of the object's members, so each entry
// goes in at the end without a search.
template <class Map, class ToJson>
json map_json(const Map& map, ToJson to_json) {
  json out = json::object();
  auto& members = *out.get_ptr<json::object_t*>();
  for (const auto& [key, value] : map) members.emplace_hint(members.end(), key, to_json(value));
  return out;
}

// The five names written here are the ones kRowMaps accepts in a patch; a new row map has to be
// added in both places, and in the merge in patched_settings.
json rows_json(const Protection& rows) {
  const auto number = [](double v) { return json(v); };
  json out = json::object();
  out["rowSls"] = map_json(rows.rowSls, optional_number);
  out["rowTargets"] = map_json(rows.rowTargets, optional_number);
  out["rowSlExitFractions"] = map_json(rows.rowSlExitFractions, number);
  out["rowTargetExitFractions"] = map_json(rows.rowTargetExitFractions, number);
  out["rowTrailingConfigs"] = map_json(rows.rowTrailingConfigs, trailing_json);
  return out;
}

constexpr std::string_view kRowMaps[] = {"rowSls", "rowTargets", "rowSlExitFractions",
                                         "rowTargetExitFractions", "rowTrailingConfigs"};

bool is_row_map(std::string_view name) {
  for (auto m : kRowMaps) {
    if (m == name) return true;
  }
  return false;
}

template <class Map>
void merge_entries(Map& into, Map& from) {
  // An entry in both maps takes the value of `from`, and entries missing from it stay, so a patch
  // cannot remove a row by leaving it out. The values are moved out, which leaves `from` unfit for
  // further use.
  for (auto& [key, value] : from) into.insert_or_assign(key, std::move(value));
}

// The stored settings with `patch` applied, read back as settings. Only the rows the patch
// names are read: every other row was read from the document already and is carried over as
// it is, which is what reading the whole patched document would give.
std::expected<Settings, std::string> patched_settings(const Settings& stored, const json& patch) {
  if (!patch.is_object()) return refuse(kInvalidRuleSettings);
  // The patch is applied to a copy, so a refusal halfway through leaves the stored settings whole.
  Settings next = stored;
  json row_values = json::object();
  // nlohmann's objects iterate in ascending byte order of their names.
  for (const auto& [name, value] : patch.items()) {
    if (name == "rules" || name == "execution") {
      // These two categories are replaced as a whole, while rowPatch and globalPatch are merged
      // key by key. A rule left out of a new "rules" object is therefore gone.
      if (!value.is_object()) return refuse(kInvalidRuleCategory);
      (name == "rules" ? next.rules : next.execution) = value;
    } else if (name == "rowPatch") {
      if (!value.is_object()) return refuse(kInvalidRowProtection);
      for (const auto& [field, entries] : value.items()) {
        if (!is_row_map(field)) return refuse(kInvalidRowProtectionField);
        if (!entries.is_object()) return refuse(kInvalidRowProtectionValues);
        auto& into = row_values[field];
        // Gathered as raw JSON first; the values are checked together by the decoding below.
        for (const auto& [key, v] : entries.items()) into[key] = v;
      }
    } else if (name == "globalPatch") {
      // A stored value that is not an object gives way to an empty one, since adding keys to, say,
      // a JSON array would throw.
      if (!next.global.is_object()) next.global = json::object();
      if (!value.is_object()) return refuse(kInvalidGlobalProtection);
      for (const auto& [key, v] : value.items()) next.global[key] = v;
    } else {
      return refuse(kInvalidRuleCategory);
    }
  }
  // Without row entries the decoding is skipped and the copied rows stand. Otherwise one value
  // that cannot be decoded refuses the whole patch.
  if (!row_values.empty()) {
    auto rows = foundation::json::decode_json<Protection>(row_values);
    if (!rows) return refuse(kInvalidRuleSettings);
    merge_entries(next.rows.rowSls, rows->rowSls);
    merge_entries(next.rows.rowTargets, rows->rowTargets);
    merge_entries(next.rows.rowSlExitFractions, rows->rowSlExitFractions);
    merge_entries(next.rows.rowTargetExitFractions, rows->rowTargetExitFractions);
    merge_entries(next.rows.rowTrailingConfigs, rows->rowTrailingConfigs);
  }
  return next;
}

// The category and the rule id of a plan key ("priceCheckRules:<id>:CE").
std::pair<std::string_view, std::string_view> split_key(std::string_view key) {
  const auto first = key.find(':');
  if (first == std::string_view::npos) return {key, {}};
  std::string_view rest = key.substr(first + 1);
  // For "priceCheckRules:r1:CE" the rest is "r1:CE" and its colon is at 2, so the id is "r1". With
  // no second colon, find gives npos and substr keeps the whole rest. The returned views point
  // into `key` and must not outlive it.
  return {key.substr(0, first), rest.substr(0, rest.find(':'))};
}

// Equal as numbers (an integer and a float of the same value are equal), otherwise as JSON.
bool same_reset_stamp(const json& a, const json& b) {
  // At least one side must be a float, as with 5 and 5.0. Two integers go on to the exact
  // comparison, because as doubles large values past 2^53 could round to the same number.
  if (a.is_number() && b.is_number() && (a.is_number_float() || b.is_number_float())) {
    return a.get<double>() == b.get<double>();
  }
  return a.type() == b.type() && json_equal(a, b);
}

// Forgets the entry count of a straddle rule when its clearedAt stamp differs from the one in the
// old settings. Entries without a string id or a numeric stamp are passed over. The counts are
// erased in the journal copy, so they take effect together with the new settings or not at all.
void reset_straddle_counters(Journal& copy, const Settings& next, const Settings& old_settings) {
  const json& list = rule_member(next.rules, "straddleRules");
  if (!list.is_array()) return;
  for (const auto& rule : list) {
    const json& uid = rule_member(rule, "uniqueId");
    if (!uid.is_string()) continue;
    const auto& id = uid.get_ref<const std::string&>();
    const json& stamp = rule_member(rule, "clearedAt");
    if (!stamp.is_number()) continue;
    // A rule missing from the old settings has no stamp to match, so it counts as freshly cleared.
    if (const json* old_rule = find_rule_by_id(old_settings.rules, "straddleRules", id);
        old_rule && same_reset_stamp(rule_member(*old_rule, "clearedAt"), stamp)) {
      continue;
    }
    const std::string key = straddle::straddle_rule_key(id);
    // A running cycle, or a queued plan with the same key, still belongs to the current count, so
    // the count is kept despite the new stamp.
    if (copy.cycles.active.contains(key)) continue;
    if (copy.queued && copy.queued->key == key) continue;
    copy.cycles.entries.erase(key);
  }
}

// The caller must keep the returned lock in a named variable; a discarded result would unlock at
// once.
std::unique_lock<std::mutex> take_lock(Automation& automation) {
  return std::unique_lock(automation.mu);
}

}  // namespace

// Reads the shared state, so the caller must hold the automation's mutex. The first failed test
// decides the text, and a state with no account yet is refused like a different account.
std::expected<void, std::string> check_automation_caller(std::string_view window,
                                                         const AutomationState& state,
                                                         std::string_view account) {
  if (window != kMainWindow) return refuse(kUseMainTerminal);
  if (state.restarting) return refuse(kBrokerRestarting);
  if (!state.account || *state.account != account) return refuse(kAccountChanged);
  return {};
}

// Builds the page's picture of the state; the caller holds the mutex, so the members agree with
// one another.
json automation_view(const AutomationState& state) {
  const Journal& journal = state.journal;
  json view = json::object();
  view["account"] = state.account ? json(*state.account) : json();

  json saved_rows = rows_json(journal.settings.rows);
  // Two copies are needed: savedRows keeps the stored stops, while the rows under "settings" show
  // the stops an armed session is using now.
  json shown_rows = saved_rows;
  if (state.session) {
    auto& sls = shown_rows["rowSls"];
    for (const auto& [key, stop] : state.session->live_stops) {
      // A live stop replaces an existing entry and adds none. With a stored stop of 90 and a live
      // one of 95 for the same key, "settings" shows 95 and savedRows shows 90.
      if (auto it = sls.find(key); it != sls.end()) *it = stop;
    }
  }
  // Only the rules are copied for the straddle decoration; the rows are built above.
  Settings decorated;
  decorated.rules = journal.settings.rules;
  decorate_straddle_state(decorated, journal, state.positions);
  json settings = json::object();
  settings["rows"] = std::move(shown_rows);
  settings["global"] = journal.settings.global;
  settings["rules"] = std::move(decorated.rules);
  settings["execution"] = journal.settings.execution;
  view["settings"] = std::move(settings);
  view["savedRows"] = std::move(saved_rows);
  view["armed"] = state.session.has_value();

  // The set merges tokens that occur in several plans and sorts them: 7, 3 and 7 come out as [3,
  // 7]. Orders still to follow in the pending plan count as busy too.
  std::set<std::uint32_t> busy;
  if (journal.pending) {
    for (const auto& o : journal.pending->plan.orders) busy.insert(o.token);
    for (const auto& o : journal.pending->plan.next) busy.insert(o.token);
  }
  if (journal.queued) {
    for (const auto& o : journal.queued->orders) busy.insert(o.token);
  }
  view["busyTokens"] = json(busy);

  // A pending submission makes the view not ready even when the state itself is, matching the test
  // in automation_arm.
  view["ready"] = state.ready && !journal.pending;
  if (journal.pending && journal.pending->pending.unknown) {
    // Written as unknown before it leaves; while its reply is still due it is being sent.
    view["reason"] = std::string(state.submitting ? kSendingOrderReason : kUnknownOutcomeReason);
  } else if (journal.pending) {
    view["reason"] = std::string(kPendingOrdersReason);
  } else {
    // The notice shows through just when there is no current reason.
    view["reason"] = state.reason.empty() ? state.notice : state.reason;
  }
  // Stays false while the order is being sent, so the page is not told of an unknown outcome that
  // the reply may still settle.
  view["pendingUnknown"] = journal.pending && journal.pending->pending.unknown && !state.submitting;
  json counts = json::object();
  for (const auto& [key, count] : journal.cycles.entries) counts[key] = count;
  view["straddleCounts"] = std::move(counts);
  json active = json::array();
  for (const auto& [key, cycle] : journal.cycles.active) active.push_back(key);
  view["straddleActive"] = std::move(active);
  view["continuationReady"] = journal.queued.has_value();
  return view;
}

// Tells whether a plan made by a price rule no longer fits the new settings: the rule is missing
// on either side, differs in some way, or is not enabled. Plans of other categories give false.
bool is_stale_price_rule_plan(const Settings& old_settings, const Settings& new_settings,
                              std::string_view key) {
  const auto [category, id] = split_key(key);
  if (category != "priceCheckRules" && category != "priceDiffRules" &&
      category != "priceActionRules") {
    return false;
  }
  const json* old_rule = find_rule_by_id(old_settings.rules, category, id);
  const json* new_rule = find_rule_by_id(new_settings.rules, category, id);
  if (!old_rule || !new_rule) return true;
  if (!json_equal(*old_rule, *new_rule)) return true;
  const json& enabled = rule_member(*new_rule, "enabled");
  // A value that is not a boolean counts as disabled, so the plan is stale.
  return !(enabled.is_boolean() && enabled.get<bool>());
}

// Brings plans and cycles in line with new settings. Orders of a pending submission stay recorded,
// because they may already be with the broker; what can be withdrawn is the part that has not been
// sent.
void prune_stale_plans(Journal& journal, const Settings& old_settings,
                       const Settings& new_settings) {
  if (journal.pending) {
    const std::string& key = journal.pending->plan.key;
    // The size test leaves out a key that is the bare prefix and so names no rule.
    if (key.size() > straddle::kRuleKeyPrefix.size() && key.starts_with(straddle::kRuleKeyPrefix) &&
        !straddle::find_straddle_rule(new_settings.rules, key)) {
      journal.pending->entry_stopped = true;
    }
    if (is_stale_price_rule_plan(old_settings, new_settings, key)) {
      // Drops the follow-up orders and leaves plan.orders as it is.
      journal.pending->plan.next.clear();
    }
  }
  if (journal.queued && is_stale_price_rule_plan(old_settings, new_settings, journal.queued->key)) {
    journal.queued.reset();
  }
  for (auto& [key, cycle] : journal.cycles.active) {
    if (straddle::find_straddle_rule(new_settings.rules, key)) continue;
    cycle.entry_stopped = true;
    // With no main legs left, a cycle whose rule is gone has to exit if it still holds hedges: two
    // hedges give true, none gives false. With main legs present, force_exit keeps its value.
    if (cycle.main.empty()) cycle.force_exit = !cycle.hedges.empty();
  }
}

// The callback receives a journal copy that already carries `next` and adjusts its counters and
// plans before it is written. On success the replaced settings are returned, which the caller
// needs to find the changed rules.
std::expected<Settings, std::string> store_automation_settings(AutomationState& state,
                                                               Settings next,
                                                               foundation::fs::FileSystem& fs) {
  return persist_settings(
      state, std::move(next),
      [&](Journal& copy) {
        // The journal in memory keeps the old settings until the copy has been written.
        const Settings& old_settings = state.journal.settings;
        reset_straddle_counters(copy, copy.settings, old_settings);
        prune_stale_plans(copy, old_settings, copy.settings);
      },
      fs);
}

json automation_get(Automation& automation) {
  auto held = take_lock(automation);
  return automation_view(automation.state);
}

std::expected<void, std::string> save_automation_settings(Automation& automation,
                                                          std::string_view window,
                                                          std::string_view account,
                                                          const json& patch,
                                                          foundation::fs::FileSystem& fs) {
  // Declared before the lock, so the settings a save replaces are freed after it is released.
  std::expected<Settings, std::string> old_settings;
  // Held from here through the write and the session update, so no other holder of the mutex sees
  // the new settings with a session still based on the old ones.
  auto held = take_lock(automation);
  AutomationState& state = automation.state;
  if (auto ok = check_automation_caller(window, state, account); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The one copy of the settings a save makes: the stored ones, patched. The checks, the write
  // and the session reset read the stored settings and the positions where they are.
  auto next = patched_settings(state.journal.settings, patch);
  if (!next) return std::unexpected(std::move(next.error()));
  // Works on the patched copy and may refuse it, so it has to run before anything is written.
  if (auto ok = evaluator::merge_straddle_config(state.journal.settings, *next, state.journal);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  old_settings = store_automation_settings(state, std::move(*next), fs);
  if (!old_settings) return std::unexpected(std::move(old_settings.error()));
  // Runs after the write, when state.journal.settings is already the new version; the old one
  // comes from the returned value. Without an armed session there is nothing to bring up to date.
  if (state.session) {
    evaluator::changed_rule_keys(*state.session, *old_settings, state.journal.settings,
                                 state.positions);
  }
  return {};
}

CommandReply automation_save(Automation& automation, std::string_view window,
                             std::string_view account, const json& patch,
                             foundation::fs::FileSystem& fs) {
  if (auto saved = save_automation_settings(automation, window, account, patch, fs); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // The view under a lock of its own: the loop, waiting to commit, gets in between.
  return automation_get(automation);
}

CommandReply automation_arm(Automation& automation, std::string_view window,
                            std::string_view account, bool armed) {
  auto held = take_lock(automation);
  AutomationState& state = automation.state;
  if (auto ok = check_automation_caller(window, state, account); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Handled before the readiness test, so the user can disarm even while a submission is pending
  // or the snapshot is not ready.
  if (!armed) {
    // The raised revision also makes a clearing of an unknown order that is waiting on its
    // requests refuse to finish.
    ++state.revision;
    disarm(state, kDisarmedByUser, false);
    return automation_view(state);
  }
  // Arming takes the current positions as its baseline, so it waits until they are ready and no
  // submission is outstanding.
  if (!state.ready || state.journal.pending) return refuse(kWaitForReconciling);
  ++state.revision;
  ArmedSession session;
  session.baseline = arming_baseline(state.positions);
  for (const auto& [key, trailing] : state.journal.settings.rows.rowTrailingConfigs) {
    // The session gets its own copy of the trailing settings and can change them without touching
    // the saved rows.
    session.trailing.emplace(key, trailing);
  }
  // Arming while already armed replaces the session, so the baseline and the trailing values start
  // afresh.
  state.session = std::move(session);
  // An old notice would otherwise appear as the view's reason after arming.
  state.notice.clear();
  return automation_view(state);
}

CommandReply automation_discard_continuation(Automation& automation, std::string_view window,
                                             std::string_view account,
                                             foundation::fs::FileSystem& fs) {
  auto held = take_lock(automation);
  AutomationState& state = automation.state;
  if (auto ok = check_automation_caller(window, state, account); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // A submitted order has to settle first, since its plan may still have follow-up orders.
  if (state.journal.pending) return refuse(kWaitForSubmittedOrder);
  // The queued plan is removed from a copy that is written first. If the write fails, the plan
  // stays queued and the session stays armed.
  if (auto ok = persist_journal(
          state, [](Journal& copy) { copy.queued.reset(); }, fs);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  disarm(state, kContinuationDiscarded, false);
  return automation_view(state);
}

}  // namespace app::automation
