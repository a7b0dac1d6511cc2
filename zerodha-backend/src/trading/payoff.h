// zerodha_backend::trading payoff: the payoff graph of the positions in one index (GET
// /api/trading/payoff?underlying=<name>[&expiry=YYYY-MM-DD]).
//
// The route feeds broker core's payoff model (broker-core/src/payoff) and answers with its
// response record, written by `payoff_response_to_json`: a number that is not finite is null,
// an absent optional is null with its key kept. Which positions become legs: those of the
// synchronised book (of the current login) whose master row has the underlying as `name`, the
// resolved expiry (the query's, else the nearest among the positions' instruments of that
// underlying) and an instrument type FUT, CE or PE; flat positions too, with quantity 0. The
// spot is the index row's cached last price (stale when not fresh, or missing); the model
// forward is the synthetic forward of the fresh option quotes of that expiry.
//
// Thread safety: any number of requests may run; the trading-state and quote-cache locks are
// held only for copying, the master is read on the blocking pool without a lock held.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/trading/records.h"

#include "broker-core/src/payoff/payoff.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zerodha_backend::trading {

inline constexpr std::size_t kPayoffIntervals = 1000;

// Everything the model is given besides the time, from copies of the books, the master and the
// quote cache. Errors: Sync "Payoff position metadata missing; refresh the master" for an open
// position without its master row.
[[nodiscard]] std::expected<broker_core::payoff::PayoffRequest, error::ApiError>
build_payoff_request(const std::string& underlying, const std::optional<std::string>& expiry,
                     const std::vector<KitePosition>& positions,
                     const std::vector<app::MasterInstrument>& master,
                     const app::ZerodhaState& state);

// The response JSON when the session still holds a token of `generation`, else Unauthorized.
[[nodiscard]] std::expected<nlohmann::ordered_json, error::ApiError> payoff_reply(
    const app::ZerodhaState& state, std::uint64_t generation,
    const broker_core::payoff::PayoffResult& result);

// The route. Errors: the query reader's 400 (no `underlying`); Unauthorized; Input
// "Unsupported payoff underlying"; Input "Expected YYYY-MM-DD date"; Sync "Refresh positions
// before calculating payoff"; the master read's error or Storage "Payoff metadata lookup
// failed"; the metadata Sync error above; the model's refusal as Input.
foundation::runtime::Task<foundation::net::Response> zerodha_payoff_handler(
    app::ZerodhaState state, foundation::net::Request request);

}  // namespace zerodha_backend::trading
