/*
 * Releases a submission of unknown outcome in three stages: a check under the lock, a chain of
 * requests without it, and a second check with the write under the lock again. The first stage
 * copies the API context and the revision, and the last compares that revision, so work done in
 * between cannot be overwritten unnoticed. Each request must succeed before the next is sent, and
 * a refusal at any stage returns before the journal is changed.
 */
#include "app/src/automation/clear_unknown.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "app/src/automation/local_api.h"
#include "app/src/automation/runtime_loop.h"
#include "app/src/automation/store.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"

namespace app::automation {

namespace {

namespace rt = foundation::runtime;
using nlohmann::json;

constexpr std::uint8_t kZerodha = 0;
constexpr std::uint8_t kKotak = 1;

// Whether the hold the back end lists is the one the user reviewed; nothing when the reply
// carries no readable list.
std::optional<bool> same_hold(const json& health, std::vector<std::string> reviewed) {
  const json* ids = foundation::json::find_member(health, "pending_unknown_ids");
  if (!ids || !ids->is_array()) return std::nullopt;
  std::vector<std::string> held;
  for (const auto& id : *ids) {
    // One entry that is not a string makes the whole list unreadable, which the caller reports as
    // an unavailable review and not as a changed hold.
    if (!id.is_string()) return std::nullopt;
    held.push_back(id.get<std::string>());
  }
  std::sort(held.begin(), held.end());
  // Sorting and dropping duplicates on both sides makes this a comparison of sets: held [b, a, a]
  // equals reviewed [a, b].
  held.erase(std::unique(held.begin(), held.end()), held.end());
  std::sort(reviewed.begin(), reviewed.end());
  reviewed.erase(std::unique(reviewed.begin(), reviewed.end()), reviewed.end());
  return held == reviewed;
}

// POST /api/trading/positions/refresh, with `body` when given.
rt::Task<std::expected<void, std::string>> refresh_positions(LocalApiContext context,
                                                             std::optional<json> body) {
  auto request = local_api_request(context, "POST", "/api/trading/positions/refresh");
  if (!context.http || !request) co_return refuse(kReconciliationFailed);
  if (body) request->json(*body);
  auto response = co_await context.http->send(std::move(*request));
  // No response at all counts the same as a 4xx or 5xx status.
  if (!response || (response->status >= 400 && response->status <= 599)) {
    co_return refuse(kReconciliationFailed);
  }
  auto reply = foundation::json::parse(response->body);
  const json* synced =
      reply && reply->is_object() ? foundation::json::find_member(*reply, "synced") : nullptr;
  // An accepted request is not enough: the reply must carry "synced" as the boolean true. A
  // missing member, another type or false means the reconciliation is incomplete.
  if (!synced || !synced->is_boolean() || !synced->get<bool>()) {
    co_return refuse(kReconciliationIncomplete);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

rt::Task<CommandReply> automation_clear_unknown(std::shared_ptr<Automation> automation,
                                                std::string window, std::string account,
                                                std::vector<std::string> reviewed_ids,
                                                foundation::fs::FileSystem& fs) {
  LocalApiContext context;
  std::uint64_t revision = 0;
  {
    // The block ends the lock before the first co_await; a mutex held across a suspension would
    // block other users of the record and might be released on another thread.
    std::lock_guard lock(automation->mu);
    const AutomationState& state = automation->state;
    if (auto ok = check_automation_caller(window, state, account); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
    const auto& pending = state.journal.pending;
    // There must be a pending submission marked unknown, and its sending must be over; while
    // submitting is set, its reply may still settle the outcome.
    if (!state.ready || state.submitting || !pending || !pending->pending.unknown) {
      co_return refuse(kWaitForSnapshot);
    }
    if (!state.api) co_return refuse(kBackendUnavailable);
    // Copied, because state.api may change once the lock is released.
    context = *state.api;
    revision = state.revision;
  }

  // Broker values other than these two take the path where the reviewed ids are compared and then
  // sent with the refresh.
  const bool keeps_hold = context.broker != kZerodha && context.broker != kKotak;
  if (keeps_hold) {
    auto health = co_await local_api_get_json(context, "/api/trading/health");
    if (!health) co_return refuse(kReviewUnavailable);
    const auto same = same_hold(*health, reviewed_ids);
    if (!same) co_return refuse(kReviewUnavailable);
    if (!*same) co_return refuse(kHoldChanged);
  }
  auto orders = co_await local_api_get_json(context, "/api/trading/orders");
  // The orders are fetched just to prove that a readable list is available; their content is not
  // used further.
  if (!orders || !read_order_list(*orders)) co_return refuse(kReconciliationUnavailable);
  auto positions = co_await fetch_synced_positions(context, account, true);
  if (!positions) co_return refuse(kReconciliationUnavailable);
  // This request comes after the read-only checks, since it is the step that releases the back
  // end's hold.
  if (context.broker != kKotak) {
    std::optional<json> body;
    if (keeps_hold) body = json{{"reviewed_correlations", reviewed_ids}};
    auto refreshed = co_await refresh_positions(context, std::move(body));
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  }

  std::lock_guard lock(automation->mu);
  AutomationState& state = automation->state;
  // The caller check is repeated because the account or the restarting flag may have changed
  // during the requests.
  if (auto ok = check_automation_caller(window, state, account); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // Also catches a change that leaves the account alone, such as the user arming or disarming
  // meanwhile, which raises the revision.
  if (state.revision != revision) co_return refuse(kStateChangedDuringReconciliation);
  // Written before the disarm, so a failed write returns with the session untouched.
  if (auto ok = persist_cleared_submission(state, fs); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  disarm(state, kUnknownOrderCleared, false);
  co_return automation_view(state);
}

}  // namespace app::automation
