/*
 * Lifts the unknown-order hold in a fixed order: take the execution lock, read the reviewed ids,
 * reconcile, compare, clear, save, reply. Each step returns its error at once, so the journal is
 * cleared only after those before it succeeded.
 */
#include "fyers-backend/src/routes/positions_refresh.h"

#include "broker-core/src/orders/journal.h"
#include "foundation/src/json/members.h"
#include "fyers-backend/src/execution/journal.h"
#include "fyers-backend/src/state/book.h"
#include "fyers-backend/src/state/reconcile.h"

#include <mutex>
#include <optional>
#include <utility>

namespace fyers_backend::routes {

namespace rt = foundation::runtime;
using nlohmann::json;

namespace {
constexpr std::string_view kBroker = "Fyers";
}  // namespace

std::expected<std::vector<std::string>, std::string> fyers_reviewed_correlations(
    const json& reviewed) {
  return broker_core::orders::reviewed_correlation_ids(reviewed, kBroker);
}

rt::Task<std::expected<json, std::string>> fyers_positions_refresh(
    std::shared_ptr<state::FyersState> state, json body, foundation::fs::FileSystem& fs) {
  auto held = co_await state->execution_lock.lock();

  // No list, and an empty one, review nothing.
  std::vector<std::string> reviewed;
  if (const json* listed = foundation::json::find_member(body, "reviewed_correlations")) {
    if (!listed->is_array()) co_return std::unexpected(std::string(kFyersInvalidReviewedIds));
    auto ids = fyers_reviewed_correlations(*listed);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    reviewed = std::move(*ids);
  }

  auto reconcile = state::fyers_reconcile_snapshot(state);
  auto reconciled = co_await std::move(reconcile);
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));

  // Read after the reconciliation, so the review is held against the ids as they stand now: with a
  // and b unknown, a review of a alone is refused.
  const auto unknown = state::fyers_unknown_outcome_ids(*state);
  if (!broker_core::orders::review_covers_hold(unknown, reviewed)) {
    co_return std::unexpected(broker_core::orders::hold_changed_text(kBroker));
  }
  {
    // The block ends the hold before the save is awaited; a `std::mutex` must not be held across a
    // suspension, which may resume on another thread.
    std::lock_guard lock(state->trading_mu);
    state->trading.pending_intents.clear();
  }
  // The save is given the state and no list, so it has to follow the clearing. `fs` is a reference
  // and must outlive the task.
  auto save = execution::fyers_save_pending_intents(state, fs);
  auto saved = co_await std::move(save);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return state::fyers_positions_reply(*state);
}

}  // namespace fyers_backend::routes
