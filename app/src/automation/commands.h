// app::automation commands: how the web front end reads and changes the automation engine.
//
// `automation_get` answers the automation view; `automation_save` applies a patch of rules,
// execution preferences, row protection or global limits to the stored settings, checks it
// against the cycles and exits in flight, writes the document and resets the armed session's
// memory of what changed; `automation_arm` arms or disarms the saved rules;
// `automation_discard_continuation` drops the queued follow-up plan and disarms. Every command
// answers with the view or with one plain error text, and a refusal leaves the record and the
// document as they were.
//
// All but `automation_get` accept calls only from the main terminal window: the chart windows
// send their trading actions to the main window, so no other window may arm the engine, edit
// its rules or release a hold.
//
// The view is built once from the record on every call: `settings` shows the armed session's
// live stops in `rows.rowSls` and the straddle rules decorated with their runtime state,
// `savedRows` the stored rows.
//
// Thread safety: the commands take the automation state's lock for their whole run, document
// write included, but for `automation_save`, which takes it twice (see below); the helpers
// below expect the caller to hold it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/src/automation/journal.h"
#include "app/src/automation/settings.h"
#include "app/src/automation/state.h"
#include "foundation/src/fs/fs.h"

namespace app {
class Dispatcher;
}

namespace app::automation {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kUseMainTerminal = "Use the main terminal to manage automation";
inline constexpr std::string_view kBrokerRestarting = "The broker is restarting";
inline constexpr std::string_view kAccountChanged =
    "The client account changed or is synchronizing";
inline constexpr std::string_view kInvalidRuleSettings = "Invalid rule settings";
inline constexpr std::string_view kInvalidRuleCategory = "Invalid rule category";
inline constexpr std::string_view kInvalidRowProtection = "Invalid row protection";
inline constexpr std::string_view kInvalidRowProtectionField = "Invalid row protection field";
inline constexpr std::string_view kInvalidRowProtectionValues = "Invalid row protection values";
inline constexpr std::string_view kInvalidGlobalProtection = "Invalid global protection";
inline constexpr std::string_view kWaitForReconciling =
    "Wait for broker positions and orders to finish reconciling";
inline constexpr std::string_view kWaitForSubmittedOrder =
    "Wait for the submitted order to reconcile";
inline constexpr std::string_view kUnknownOutcomeReason =
    "An order outcome is unknown. Review the broker order book before clearing it.";
inline constexpr std::string_view kContinuationDiscarded = "The queued order was discarded.";
inline constexpr std::string_view kUnknownOrderCleared =
    "The order of unknown outcome was cleared after review.";
inline constexpr std::string_view kSendingOrderReason =
    "Sending the automation order to the broker.";
inline constexpr std::string_view kPendingOrdersReason =
    "Waiting for pending automation orders to reach a terminal broker status.";

using CommandReply = std::expected<nlohmann::json, std::string>;

// A command's refusal in words: `text` as the error of a reply.
[[nodiscard]] inline std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The calling window must be the main one, the broker not restarting and `account` the loaded
// one, byte for byte (texts above, in that order).
[[nodiscard]] std::expected<void, std::string> check_automation_caller(std::string_view window,
                                                                       const AutomationState& state,
                                                                       std::string_view account);

// The automation view of the record (see the top).
[[nodiscard]] nlohmann::json automation_view(const AutomationState& state);

// Whether the plan under `key` was made from a price rule that is gone, edited or disabled.
[[nodiscard]] bool is_stale_price_rule_plan(const Settings& old_settings,
                                            const Settings& new_settings, std::string_view key);

// The journal adjustments for new settings: an entry-stopped or trimmed pending straddle or
// price plan, a dropped stale continuation, the cycles of disabled straddle rules stopped.
void prune_stale_plans(Journal& journal, const Settings& old_settings,
                       const Settings& new_settings);

// Stores `next` in place of the stored settings (the old ones), with the straddle counters reset
// for a new `clearedAt` and the stale plans pruned, and writes the document (persist_settings).
// Answers the settings replaced. Errors: the store's texts; nothing changes then.
[[nodiscard]] std::expected<Settings, std::string> store_automation_settings(
    AutomationState& state, Settings next,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

// The commands (each takes the lock itself).
[[nodiscard]] nlohmann::json automation_get(Automation& automation);
// The save in two holds of the lock: save_automation_settings (the caller checked, the patch
// validated and merged, the document written, the armed session reset for what changed), then
// the view of the record as it is by then (automation_get). The main thread thus never holds
// the lock for the save and the view together while the loop waits to commit a plan.
[[nodiscard]] std::expected<void, std::string> save_automation_settings(
    Automation& automation, std::string_view window, std::string_view account,
    const nlohmann::json& patch,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());
[[nodiscard]] CommandReply automation_save(
    Automation& automation, std::string_view window, std::string_view account,
    const nlohmann::json& patch,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());
[[nodiscard]] CommandReply automation_arm(Automation& automation, std::string_view window,
                                          std::string_view account, bool armed);
[[nodiscard]] CommandReply automation_discard_continuation(
    Automation& automation, std::string_view window, std::string_view account,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

// Installs the five automation commands on `d`; `automation` yields the shared state (nullptr
// while none is managed: the commands then answer that the engine is unavailable).
void register_automation_commands(Dispatcher& d,
                                  std::function<std::shared_ptr<Automation>()> automation);

}  // namespace app::automation
