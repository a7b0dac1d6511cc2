/*
 * Fills the table of function pointers through which callers reach order placement, cancellation
 * and the checks. Most entries point straight at the execution functions; two go through local
 * adapters, one of which also converts its result to JSON.
 */
#include "zerodha-backend/src/trading/execution/services.h"

#include "zerodha-backend/src/trading/execution/batch.h"
#include "zerodha-backend/src/trading/execution/cancel.h"
#include "zerodha-backend/src/trading/execution/limits.h"
#include "zerodha-backend/src/trading/execution/outcome.h"
#include "zerodha-backend/src/trading/execution/validation.h"

#include <nlohmann/json.hpp>

namespace zerodha_backend::trading::execution {
namespace {

// A named coroutine, not a lambda: the state is a parameter, so it lives in the frame.
foundation::runtime::Task<std::expected<nlohmann::ordered_json, error::ApiError>> cancel_all(
    app::ZerodhaState state) {
  // Only an error that ended the whole call is returned as an error. Cancellations that Kite
  // rejected, or whose effect is unknown, are part of a successful result and show up inside the
  // JSON.
  auto outcome = co_await cancel_open_orders(std::move(state));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return batch_outcome_json(*outcome);
}

std::expected<void, error::ApiError> reconcile_exit(const app::ZerodhaState& state,
                                                    const ValidatedLeg& leg,
                                                    std::uint64_t generation,
                                                    std::optional<std::string_view> excluded) {
  return reconcile_exit_quantity(state, leg, generation, excluded);
}

}  // namespace

// Each call builds a new set and returns it as pointer to const, so holders cannot replace an
// entry.
std::shared_ptr<const OrderServices> order_services() {
  auto services = std::make_shared<OrderServices>();
  services->place_order_batch = &place_order_batch;
  services->cancel_open_orders = &cancel_all;
  services->require_trading_ready = &require_trading_ready;
  services->validate_order_intent = &validate_order_intent;
  services->reconcile_exit_quantity = &reconcile_exit;
  return services;
}

}  // namespace zerodha_backend::trading::execution
