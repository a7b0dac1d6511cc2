/*
 * Serves the trading screen's reads and cancels. The order book and positions routes reconcile
 * with Fyers first and answer from the state only if that succeeded, while health and payoff
 * answer from the state without a reconciliation. The cancel routes wait for the execution lock
 * and keep it until the execution layer has finished. Order history fetches the order directly and
 * takes no lock here.
 */
#include "fyers-backend/src/routes/trading.h"

#include "fyers-backend/src/execution/order_lookup.h"
#include "fyers-backend/src/state/book.h"
#include "fyers-backend/src/state/payoff.h"
#include "fyers-backend/src/state/reconcile.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace fyers_backend::routes {

namespace rt = foundation::runtime;
using nlohmann::json;

rt::Task<std::expected<json, std::string>> fyers_order_book_route(
    std::shared_ptr<state::FyersState> state) {
  auto reconcile = state::fyers_reconcile_snapshot(state);
  auto reconciled = co_await std::move(reconcile);
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  // The records are shared and never changed: copy the pointers under the lock, the records
  // after it.
  std::vector<broker_core::orders::SharedJson> records;
  {
    std::lock_guard lock(state->trading_mu);
    records.reserve(state->trading.orders.size());
    // Only pointers are copied here, so the lock is not held while whole JSON records are
    // duplicated below.
    for (const auto& [id, record] : state->trading.orders) records.push_back(record);
  }
  json orders = json::array();
  for (const auto& record : records) orders.push_back(*record);
  co_return json{{"orders", std::move(orders)}, {"success", true}};
}

rt::Task<std::expected<json, std::string>> fyers_positions_route(
    std::shared_ptr<state::FyersState> state) {
  auto reconcile = state::fyers_reconcile_snapshot(state);
  auto reconciled = co_await std::move(reconcile);
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  co_return state::fyers_positions_reply(*state);
}

json fyers_trading_health(const state::FyersState& state) {
  // Two holds of the book: an entry may come or go between them, which a health report allows.
  const auto unknown = state::fyers_unknown_outcome_ids(state);
  bool synced = false;
  bool order_feed = false;
  {
    std::lock_guard lock(state.trading_mu);
    synced = state.trading.synced;
    order_feed = state.order_feed_live.load();
  }
  // Both are needed: a live order feed over an unsynced book reports false. `ws_connected` repeats
  // this value, so it too can be false while the order socket is up.
  const bool connected = order_feed && synced;
  json reply = json::object();
  reply["connected"] = connected;
  reply["market_feed_connected"] = state.market_feed_live.load();
  reply["pending_unknown"] = unknown.size();
  reply["pending_unknown_ids"] = unknown;
  reply["snapshot_mode"] = "stream";
  reply["success"] = true;
  reply["synced"] = synced;
  reply["ws_connected"] = connected;
  return reply;
}

std::expected<json, std::string> fyers_payoff_route(const state::FyersState& state,
                                                    const broker_core::routes::QueryMap& query) {
  std::optional<std::string> expiry;
  // An absent expiry stays empty and so remains distinct from one sent as an empty text; an absent
  // `underlying` is simply passed on as "".
  if (auto it = query.find("expiry"); it != query.end()) expiry = it->second;
  auto payoff = state::fyers_build_payoff(
      state, broker_core::routes::query_text(query, "underlying"), std::move(expiry));
  if (!payoff) return std::unexpected(std::move(payoff.error()));
  return json(*payoff);
}

rt::Task<broker_core::routes::DetailedRouteOutcome> fyers_cancel_all_route(
    std::shared_ptr<state::FyersState> state) {
  // Held in the coroutine frame until the route ends, so no other holder of the lock can send or
  // change an order while the cancels are under way.
  auto held = co_await state->execution_lock.lock();
  auto cancel = execution::fyers_cancel_all_orders(state);
  auto cancelled = co_await std::move(cancel);
  if (!cancelled) {
    // The order ids go along with the error text, so the caller learns which orders the failure
    // concerns.
    co_return std::unexpected(broker_core::routes::RouteError(
        std::move(cancelled.error().error), std::move(cancelled.error().order_ids)));
  }
  co_return std::move(*cancelled);
}

rt::Task<std::expected<json, std::string>> fyers_cancel_order_route(
    std::shared_ptr<state::FyersState> state, std::string order_id) {
  // Taken before the cancel task is made and held across its await, as for cancelling all.
  auto held = co_await state->execution_lock.lock();
  auto cancel = execution::fyers_cancel_order(state, std::move(order_id));
  co_return co_await std::move(cancel);
}

rt::Task<std::expected<json, std::string>> fyers_order_history(
    std::shared_ptr<state::FyersState> state, std::string order_id) {
  auto fetch = execution::fyers_fetch_order(std::move(state), std::move(order_id));
  auto order = co_await std::move(fetch);
  if (!order) co_return std::unexpected(std::move(order.error()));
  json data = json::array();
  // The list holds exactly one record, the order as fetched now, and no earlier states of it.
  data.push_back(std::move(*order));
  co_return json{{"data", std::move(data)}, {"success", true}};
}

}  // namespace fyers_backend::routes
