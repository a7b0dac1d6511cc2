// zerodha_backend::trading stream: the trading services the Kite ticker sessions call.
//
// `with_trading_services` fills a session's service set with the order and position books: every
// order postback is read as a `KiteOrder` and applied to the books (`apply_order_update`), each
// trading connection runs one positions synchronisation, ticks mark positions to the market, and
// the open positions' tokens join the streamed set. `publish_order_postback` is the book-less
// default: it publishes the postback as the common order record.
//
// Thread safety: the services are called by the ticker sessions, one frame at a time per session.
#pragma once

#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/market/ticker_session.h"
#include "zerodha-backend/src/trading/records.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>

namespace zerodha_backend::trading {

// The order object of a postback's `data`. Error: Sync "Malformed order event" when it does
// not read as a `KiteOrder`.
[[nodiscard]] std::expected<KiteOrder, error::ApiError> read_order_postback(
    const nlohmann::json& data);

// Publishes the postback as `order` with the order object and its `instrument`. Error: that of
// read_order_postback (nothing published).
[[nodiscard]] std::expected<void, error::ApiError> publish_order_postback(
    const app::ZerodhaState& state, const nlohmann::json& data);

// `services` with the book services set; its `lookup_instruments_by_tokens` (set it first) also
// serves the synchronisation's instrument loading.
[[nodiscard]] market::StreamServices with_trading_services(market::StreamServices services);

// The ticker workers over the state's session store and ticker URL, with a fresh quote cache and
// the book services: the worker service of the back-end start.
[[nodiscard]] std::function<foundation::runtime::Task<void>(app::ZerodhaState)>
trading_broker_workers();

}  // namespace zerodha_backend::trading
