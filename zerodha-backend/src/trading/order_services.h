// zerodha_backend::trading order services: the order-execution operations that the trading
// routes call but that the order batch's own module provides (readiness gate, leg validation,
// exit reconciliation, the batch itself and cancel-all).
//
// The routes reach them through `ZerodhaState::order_services`, set by the back end's start, so
// the routes do not depend on how the batch is built. A route whose service is not installed
// answers 501 "<service> is not available in this build", as the router does for a route
// without a handler.
//
// Thread safety: an installed set is immutable and shared; each operation says what it locks.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/trading/records.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

namespace zerodha_backend::trading {

struct OrderServices {
  // POST /api/trading/orders with its body read: the batch's reply (the outcome or the error
  // reply). Runs to its end once it has started placing, whatever the client does.
  std::function<foundation::runtime::Task<foundation::net::Response>(app::ZerodhaState,
                                                                     PlaceOrders)>
      place_order_batch;
  // Cancels every open order at Kite: the batch outcome as its JSON reply object
  // {success, data {total, succeeded, failed, results}, order_ids, message, error}, or the error
  // that ended the whole call.
  std::function<foundation::runtime::Task<std::expected<nlohmann::ordered_json, error::ApiError>>(
      app::ZerodhaState)>
      cancel_open_orders;
  // The session generation when a login is held, the trading feed is connected and the books
  // are synchronised for that login; else Unauthorized or the Sync refusal.
  std::function<std::expected<std::uint64_t, error::ApiError>(const app::ZerodhaState&)>
      require_trading_ready;
  // The placement rules of one leg against its master row (pure).
  std::function<std::expected<ValidatedLeg, error::ApiError>(OrderIntent,
                                                             const app::MasterInstrument&)>
      validate_order_intent;
  // An exit leg must close the current position and fit it after the exits under way of that
  // generation (the given order id left out); other legs pass. Changes nothing.
  std::function<std::expected<void, error::ApiError>(const app::ZerodhaState&, const ValidatedLeg&,
                                                     std::uint64_t,
                                                     std::optional<std::string_view>)>
      reconcile_exit_quantity;
};

}  // namespace zerodha_backend::trading
