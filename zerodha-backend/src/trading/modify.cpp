/*
 * Changes an existing Kite order after checking it as if it were placed anew. The handler takes
 * the order lock, fetches the current order, overlays the requested fields, validates the result
 * against the instrument master and weighs the unfilled part in the exit check. The form is built
 * from the requested fields, not from the merged order. The login can change during a wait, so the
 * generation read at the start is compared again along the way and just before sending. The
 * outcome callback writes the changed leg to the placement ledger unless the request was refused.
 */
#include "zerodha-backend/src/trading/modify.h"

#include "foundation/src/net/extract.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/broker/waits.h"
#include "zerodha-backend/src/lib/router.h"
#include "zerodha-backend/src/market/storage.h"
#include "zerodha-backend/src/trading/execution/validation.h"
#include "zerodha-backend/src/trading/routes.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <variant>

namespace zerodha_backend::trading {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using error::api_error_response;
using error::ApiError;

namespace {

// An absent price is acceptable, and so is 0; only a present negative, NaN or infinite one is bad.
bool bad_price(const std::optional<double>& p) {
  return p && (!std::isfinite(*p) || *p < 0.0);
}

bool market_type(std::string_view order_type) {
  return order_type == "SL-M" || order_type == "MARKET";
}

// The order as it would stand after the change, as a placement leg.
OrderIntent modified_leg(const KiteOrder& order, const ModifyOrder& m, bool exit_position) {
  OrderIntent leg;
  leg.instrument_token = order.instrument_token;
  leg.exchange = order.exchange;
  leg.product = order.product;
  leg.transaction_type = order.transaction_type;
  // Fields the change leaves out keep the order's values, so a new price for a LIMIT order of 50
  // is validated as a full LIMIT leg of 50.
  leg.order_type = m.order_type.value_or(order.order_type);
  leg.validity = m.validity.value_or(order.validity);
  leg.quantity = m.quantity.value_or(order.quantity);
  leg.price = m.price.value_or(order.price);
  leg.trigger_price = m.trigger_price.value_or(order.trigger_price);
  leg.disclosed_quantity = m.disclosed_quantity;
  // Validation knows the varieties a new order may have; "co", "iceberg" and the like are
  // checked as regular orders and still sent to their own path.
  leg.variety = order.variety == "amo" ? "amo" : "regular";
  leg.exit_position = exit_position;
  return leg;
}

using LegResult = std::expected<ValidatedLeg, ApiError>;
using RowResult = std::expected<std::optional<app::MasterInstrument>, ApiError>;

rt::Task<LegResult> validate_leg_in_master(app::ZerodhaState state, const OrderServices& services,
                                           OrderIntent intent) {
  // Copies the path and the token because the job runs on another thread. An empty path yields no
  // row, which ends in the same refusal as an unknown instrument.
  auto job = [path = state.instruments_path, token = intent.instrument_token]() -> RowResult {
    if (path.empty()) return std::optional<app::MasterInstrument>{};
    try {
      return market::lookup_instrument_by_token(market::InstrumentStore(path), token);
    } catch (...) {
      return std::unexpected(ApiError::storage("Order identity lookup failed"));
    }
  };
  RowResult row = co_await rt::spawn_blocking(std::move(job));
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::unexpected(ApiError::input("Instrument is absent from the master"));
  co_return services.validate_order_intent(std::move(intent), **row);
}

// The leg whose unfilled part the exit check weighs: its new quantity less `filled`, not below 0.
ValidatedLeg unfilled_part(ValidatedLeg leg, std::int64_t filled) {
  // A new quantity of 100 with 30 filled leaves 70; if the fills have already passed the new
  // quantity, the floor gives 0. The leg is a copy, so the caller's keeps its full quantity.
  leg.quantity = std::max<std::int64_t>(leg.quantity - filled, 0);
  return leg;
}

std::expected<void, ApiError> same_generation(const OrderServices& services,
                                              const app::ZerodhaState& state,
                                              std::uint64_t generation) {
  // The readiness check returns the current generation; a different one means the login changed
  // since the request started.
  auto ready = services.require_trading_ready(state);
  if (!ready) return std::unexpected(std::move(ready.error()));
  if (*ready != generation) return std::unexpected(ApiError::unauthorized());
  return {};
}

}  // namespace

std::expected<kite::FormFields, ApiError> validate_order_modification(const ModifyOrder& m) {
  if ((m.quantity && *m.quantity < 1) || (m.disclosed_quantity && *m.disclosed_quantity < 0) ||
      bad_price(m.price) || bad_price(m.trigger_price)) {
    return std::unexpected(ApiError::input("Invalid modification quantity/price"));
  }
  const bool known_type = !m.order_type || *m.order_type == "SL" || *m.order_type == "SL-M" ||
                          *m.order_type == "LIMIT" || *m.order_type == "MARKET";
  const bool known_validity = !m.validity || *m.validity == "DAY" || *m.validity == "IOC";
  if (!known_type || !known_validity) {
    return std::unexpected(ApiError::input("Invalid modification order type/validity"));
  }
  kite::FormFields form;
  if (m.quantity) form.emplace_back("quantity", std::to_string(*m.quantity));
  if (m.price) form.emplace_back("price", execution::form_decimal(*m.price));
  if (m.trigger_price)
    form.emplace_back("trigger_price", execution::form_decimal(*m.trigger_price));
  if (m.disclosed_quantity) {
    form.emplace_back("disclosed_quantity", std::to_string(*m.disclosed_quantity));
  }
  if (m.order_type) form.emplace_back("order_type", *m.order_type);
  if (m.validity) form.emplace_back("validity", *m.validity);
  if (form.empty()) {
    return std::unexpected(ApiError::input("At least one modification field is required"));
  }
  // Protection is added only when the change itself names a market type, so a caller changing an
  // order that already is MARKET has to fill in order_type first, as the handler does.
  if (m.order_type && market_type(*m.order_type)) form.emplace_back("market_protection", "-1");
  return form;
}

void record_modified_order(const app::ZerodhaState& state, std::uint64_t generation,
                           const std::string& order_id, ValidatedLeg leg,
                           std::int64_t previous_quantity) {
  if (!state.kite_session) return;
  (void)state.kite_session->check_session_generation(generation, [&] {
    // Taken inside the session check, in the same order as the other ledger writers; taking the
    // two locks the other way round could deadlock.
    std::lock_guard lk(state.placement_ledger->mu);
    auto& acknowledged = state.placement_ledger->value.acknowledged;
    auto it = acknowledged.find(order_id);
    // A recorded entry's quantity is preferred to the order's previous one, and the larger of
    // known and new is stored: 100 lowered to 60 stays 100, 100 raised to 150 becomes 150. The
    // ledger thus does not count too little if a reduction did not take effect.
    const std::int64_t known =
        it != acknowledged.end() ? it->second.leg.quantity : previous_quantity;
    leg.quantity = std::max(leg.quantity, known);
    acknowledged.insert_or_assign(order_id, PlacementEntry{generation, std::move(leg)});
  });
}

rt::Task<net::Response> zerodha_modify_order_handler(app::ZerodhaState state,
                                                     net::Request request) {
  const std::string id(request.param("id").value_or(""));
  auto body = net::json_body<ModifyOrder>(request);
  if (!body) co_return std::move(body.error());
  ModifyOrder modify = std::move(*body);
  const OrderServices* services = order_services_of(state);
  if (!services || !services->require_trading_ready || !services->validate_order_intent ||
      !services->reconcile_exit_quantity) {
    co_return lib::service_unavailable_response("Order modification");
  }

  auto ready = services->require_trading_ready(state);
  if (!ready) co_return api_error_response(std::move(ready.error()));
  const std::uint64_t generation = *ready;

  auto watch = state.kite_session->subscribe_session_watch();
  // Any result but a guard means the wait ended without the lock. The guard lives in `waited`
  // until the handler returns, so one lock covers the checks and the sending.
  auto waited = co_await broker::select_order_lock(state.token, watch, state.order_lock);
  if (!std::holds_alternative<rt::AsyncMutex::Guard>(waited)) {
    co_return api_error_response(ApiError::unauthorized());
  }
  auto gate = same_generation(*services, state, generation);
  if (!gate) co_return api_error_response(std::move(gate.error()));

  auto order = co_await resolve_order_for_mutation(state, id, generation);
  if (!order) co_return api_error_response(std::move(order.error()));

  bool exit_position = false;
  {
    // The exit flag comes from the ledger entry of this login; without one the order is checked as
    // an ordinary leg. The block ends before the next co_await, so the mutex is not held across a
    // suspension.
    std::lock_guard lk(state.placement_ledger->mu);
    const auto& acknowledged = state.placement_ledger->value.acknowledged;
    auto it = acknowledged.find(id);
    exit_position = it != acknowledged.end() && it->second.generation == generation &&
                    it->second.leg.exit_position;
  }

  // Bound first: GCC 12 destroys an aggregate temporary inside a co_await expression twice.
  OrderIntent changed = modified_leg(*order, modify, exit_position);
  auto leg = co_await validate_leg_in_master(state, *services, std::move(changed));
  if (!leg) co_return api_error_response(std::move(leg.error()));

  gate = same_generation(*services, state, generation);
  if (!gate) co_return api_error_response(std::move(gate.error()));
  auto exit_ok = services->reconcile_exit_quantity(
      state, unfilled_part(*leg, order->filled_quantity), generation, id);
  if (!exit_ok) co_return api_error_response(std::move(exit_ok.error()));

  // An order that already is SL-M or MARKET and is changed only in quantity gets its type named
  // here; otherwise the form would lack market_protection.
  if (!modify.order_type && market_type(leg->order_type)) modify.order_type = leg->order_type;
  // Checks the order's real variety, since that one, and not the amo or regular used for
  // validation, is passed to the Kite call.
  auto variety_ok = kite::validate_order_variety(order->variety);
  if (!variety_ok) co_return api_error_response(std::move(variety_ok.error()));
  auto id_ok = kite::validate_order_id(id);
  if (!id_ok) co_return api_error_response(std::move(id_ok.error()));
  auto form = validate_order_modification(modify);
  if (!form) co_return api_error_response(std::move(form.error()));

  // Run just before the request is sent: the book may have filled the order meanwhile.
  kite::PreSendCheck presend = [state, services, generation, id, fallback = order->filled_quantity,
                                checked = *leg]() -> std::expected<void, ApiError> {
    auto current = same_generation(*services, state, generation);
    if (!current) return current;
    std::int64_t filled = fallback;
    {
      // Takes the latest fill from the shared order book, or the resolved order's if the book
      // lacks the order. With a new quantity of 100, 30 filled then and 45 now, the exit check
      // weighs 55 instead of 70. The lock is released before that check runs.
      std::lock_guard lk(state.trading->mu);
      const auto& book = state.trading->value.orders;
      auto it = book.find(id);
      if (it != book.end()) filled = it->second.filled_quantity;
    }
    return services->reconcile_exit_quantity(state, unfilled_part(checked, filled), generation, id);
  };
  // Called once the request was sent, also when this request has gone away meanwhile.
  kite::OutcomeRecorder record =
      [state, generation, id, checked = *leg,
       previous = order->quantity](const std::expected<std::string, ApiError>& outcome) {
        // A refused change leaves the ledger as it is; any other outcome is recorded, since the
        // change may have taken effect. The values are captured by copy because the handler's
        // frame may be gone by then.
        if (!error::mutation_outcome(outcome).is_refused()) {
          record_modified_order(state, generation, id, checked, previous);
        }
      };
  auto modified =
      co_await kite::kite_modify_order(*state.kite_client, order->variety, id, std::move(*form),
                                       generation, std::move(presend), std::move(record));
  if (!modified) co_return api_error_response(std::move(modified.error()));
  co_return net::Response::json(200, nlohmann::json{{"appOrderID", *modified},
                                                    {"message", "Modification request accepted"},
                                                    {"order_id", *modified},
                                                    {"success", true}});
}

}  // namespace zerodha_backend::trading
