// zerodha_backend::market master routes: market status, the master's status, progress and
// generation, and the master's vocabulary (underlyings, expiries, strikes, option-chain
// contracts, chart instruments).
//
// The listing routes read the in-memory instrument list under its read lock for one scan and
// never call the broker; only the master status reads the database (on the blocking pool) and
// only the generate route causes broker traffic. A query that cannot be read is refused with 400
// and a plain-text body "Failed to deserialize query string: <reader's message>".
//
// Thread safety: every handler may run in any number of tasks at once.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/lib/router.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerodha_backend::market {

// "BFO" for exactly SENSEX or BANKEX, else "NFO".
[[nodiscard]] std::string_view default_exchange_for_underlying(std::string_view underlying);

// Expiries of the CE/PE rows of that canonical underlying and exchange, in master order with
// repeats.
[[nodiscard]] std::vector<std::string> matching_expiries(
    const std::vector<app::MasterInstrument>& rows, std::string_view underlying,
    std::string_view exchange);
// Strikes of the rows of that underlying and exchange whose expiry matches (both absent or
// equal), of any instrument type, in master order.
[[nodiscard]] std::vector<double> matching_strikes(const std::vector<app::MasterInstrument>& rows,
                                                   std::string_view underlying,
                                                   std::string_view exchange,
                                                   const std::optional<std::string>& expiry);
// {"instrumentId","optionType":"SPOT","strike":"SPOT","underlying"} of each INDICES row with a
// canonical underlying, in master order.
[[nodiscard]] nlohmann::json index_spot_records(const std::vector<app::MasterInstrument>& rows);

// The handlers (route-table names).
foundation::runtime::Task<foundation::net::Response> zerodha_market_status_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_master_status_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_master_progress_handler(
    app::ZerodhaState state, foundation::net::Request request);
// Starts a generation as its own task and answers with its result once it ends.
foundation::runtime::Task<foundation::net::Response> zerodha_master_generate_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_master_underlyings_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_master_expiries_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_master_strikes_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_option_chain_contracts_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_chart_instruments_handler(
    app::ZerodhaState state, foundation::net::Request request);

// Sets the handlers above under their route-table names.
void add_master_handlers(lib::RouteHandlers& handlers);

}  // namespace zerodha_backend::market
