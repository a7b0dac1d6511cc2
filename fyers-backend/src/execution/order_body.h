// fyers_backend::execution order body: a checked order leg in Fyers' own vocabulary, and the
// batch result in this back end's JSON form.
//
// The order body has exactly 13 keys, written in ascending byte order: disclosedQty (the
// disclosed quantity, 0 when none), limitPrice (the price; null when not finite), offlineOrder
// (true exactly for variety "amo"), orderTag, productType (MIS -> INTRADAY, NRML -> MARGIN, any
// other text unchanged), qty, side (1 for exactly "BUY", else -1), stopLoss 0, stopPrice (the
// trigger price, 0.0 when none; null when not finite), symbol (the instrument's Fyers symbol),
// takeProfit 0, type (LIMIT 1, MARKET 2, SL-M 3, SL 4, any other text 0) and validity (copied).
// Prices are always JSON floats, quantities and codes integers. The builder never turns MARKET
// into LIMIT: a protected leg arrives already priced.
//
// Thread safety: pure.
#pragma once

#include "broker-core/src/orders/batch_outcome.h"
#include "fyers-backend/src/execution/intent.h"
#include "fyers-backend/src/market/instrument.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace fyers_backend::execution {

// The body of `order` for `instrument`, tagged `order_tag` (a batch slice's correlation id; the
// empty text for a margin leg or a modification). Reads no other field of the order.
[[nodiscard]] nlohmann::json fyers_order_body(const ValidatedOrder& order,
                                              const market::Instrument& instrument,
                                              std::string_view order_tag);

// broker core's batch outcome with every object's keys in ascending byte order: {data {failed,
// results, succeeded, total}, error, message, order_ids, success}, each slice record with its
// eleven keys, an absent text as null.
[[nodiscard]] nlohmann::json fyers_batch_outcome_json(
    const broker_core::orders::BatchOutcome& outcome);

}  // namespace fyers_backend::execution
