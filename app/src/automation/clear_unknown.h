// app::automation clearing of an order of unknown outcome: the user's release of a pending
// submission the engine could not prove the outcome of, after reviewing the broker's orders.
//
// Before it forgets the submission, the command makes sure the back end can give a consistent
// broker picture (an order list, and broker-refreshed synchronized positions of the same
// account), releases the back end's own hold (Dhan and Fyers: the ids the page showed the
// user, sent as `reviewed_correlations`; Zerodha: a refresh with no body; Kotak keeps none), and
// checks that the automation record did not change meanwhile. Then it removes the pending
// submission from the journal, disarms and answers the automation view.
//
// The ids the user reviewed come from the page. When the back end's hold lists other ids at the
// moment of clearing (as sets), nothing is released: ids that appeared after the review would
// otherwise be cleared unseen.
//
// Thread safety: the record's lock is held only while it is read before the requests and while
// it is checked and written after them; the requests run one after another without it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/automation/commands.h"
#include "app/src/automation/state.h"
#include "foundation/src/fs/fs.h"
#include "foundation/src/runtime/runtime.h"

namespace app::automation {

inline constexpr std::string_view kWaitForSnapshot =
    "Wait for the broker snapshot before clearing the outstanding order";
inline constexpr std::string_view kBackendUnavailable = "The broker backend is unavailable";
inline constexpr std::string_view kReviewUnavailable =
    "Broker uncertain order review is unavailable";
inline constexpr std::string_view kHoldChanged =
    "The broker's uncertain order hold changed. Review the broker orders again before clearing.";
inline constexpr std::string_view kReconciliationUnavailable =
    "Broker order and position reconciliation is unavailable";
inline constexpr std::string_view kReconciliationFailed = "Broker reconciliation failed";
inline constexpr std::string_view kReconciliationIncomplete =
    "Broker reconciliation is incomplete";
inline constexpr std::string_view kStateChangedDuringReconciliation =
    "Automation state changed during reconciliation. Review the broker status again.";

// The command. `reviewed_ids`: the hold ids the page showed the user (ignored for Zerodha and
// Kotak). `fs` must outlive the task.
[[nodiscard]] foundation::runtime::Task<CommandReply> automation_clear_unknown(
    std::shared_ptr<Automation> automation, std::string window, std::string account,
    std::vector<std::string> reviewed_ids,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

}  // namespace app::automation
