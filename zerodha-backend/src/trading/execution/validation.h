// zerodha_backend::trading::execution validation: broker core's check of every order leg
// (broker-core/src/orders/validation.h; its refusal is the back end's Input with the same text,
// error/error.h) against the stored master, and the Kite order form of a checked leg.
//
// Thread safety: `kite_order_form` is pure;
// `validate_leg_in_master` reads SQLite on the blocking pool and takes no lock of its own.
#pragma once

#include "broker-core/src/orders/validation.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/trading/records.h"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace zerodha_backend::trading::execution {

using error::ApiError;

using broker_core::orders::tick_aligned;
using broker_core::orders::validate_order_intent;

// Looks the leg's instrument up in the stored master (state.instruments_path) on the blocking
// pool and validates the leg against it. Errors: Input "Instrument is absent from the master";
// the store's own error; Storage "Order identity lookup failed" when the blocking job dies.
[[nodiscard]] foundation::runtime::Task<std::expected<ValidatedLeg, ApiError>>
validate_leg_in_master(OrderIntent intent, app::ZerodhaState state);

// The lookup-and-validate body of validate_leg_in_master (blocking).
[[nodiscard]] std::expected<ValidatedLeg, ApiError> lookup_and_validate_leg(
    const app::ZerodhaState& state, OrderIntent intent);

// The master rows of `tokens` by token, read on the blocking pool through one connection (a
// batch's legs in one read instead of one per leg). Errors: the store's own; Storage "Order
// identity lookup failed" when the blocking job dies.
using MasterRows = std::map<std::uint32_t, app::MasterInstrument>;
[[nodiscard]] foundation::runtime::Task<std::expected<MasterRows, ApiError>> lookup_master_rows(
    std::vector<std::uint32_t> tokens, app::ZerodhaState state);

// validate_order_intent against the row of the intent's token in `rows`: Input "Instrument is
// absent from the master" when it has none.
[[nodiscard]] std::expected<ValidatedLeg, ApiError> validate_against_rows(OrderIntent intent,
                                                                          const MasterRows& rows);

// The form of a Kite placement for the leg: exchange, tradingsymbol, product, transaction_type,
// order_type, quantity, validity, autoslice "false", then price (LIMIT and SL only),
// trigger_price, disclosed_quantity and market_protection (each only when present). Cannot fail.
[[nodiscard]] kite::FormFields kite_order_form(const ValidatedLeg& leg);

// A number as the order form writes it: the shortest plain decimal that reads back to the same
// double, without exponent and without a trailing ".0" (100, 24.35, -1).
[[nodiscard]] std::string form_decimal(double value);

}  // namespace zerodha_backend::trading::execution
