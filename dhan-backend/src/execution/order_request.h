// dhan_backend::execution order request: the body of one Dhan place-order request (POST
// "/orders"), which is also what the pending-intent journal keeps while the order's outcome is
// open, and what the margin calculator and an order modification send.
//
// The body has exactly thirteen keys, written in ascending order like every object of this back
// end. The leg's `exchange` and `instrument_token` are not sent: the instrument's segment and
// security id stand for them.
//
// Thread safety: pure functions.
#pragma once

#include "broker-core/src/orders/intent.h"
#include "dhan-backend/src/catalog/catalog.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dhan_backend::execution {

using broker_core::orders::OrderIntent;

// One member of the body: its name and value.
using DhanRequestMember = std::pair<std::string_view, nlohmann::json>;
// The body's thirteen members in ascending order of their names, the order its object keeps them
// in: the one list the body, its text and the acknowledged order (dhan_acknowledged_order) are
// made from.
using DhanOrderRequestMembers = std::array<DhanRequestMember, 13>;

// The members of the request body for `order` (one slice of a leg: its quantity is the slice's)
// of `instrument`:
//   afterMarketOrder   true exactly when the variety is "amo"
//   correlationId      `correlation_id` (empty where no journal entry is made)
//   dhanClientId       `client_id`, the signed-in account
//   disclosedQuantity  the disclosed quantity, 0 when none
//   exchangeSegment    the instrument's segment
//   orderType          "SL-M" as "STOP_LOSS_MARKET", "SL" as "STOP_LOSS", any other unchanged
//   price              the price, null when not finite (Dhan refuses it)
//   productType        "NRML" as "MARGIN", "MIS" as "INTRADAY", any other (CNC) unchanged
//   quantity           the quantity
//   securityId         the instrument's security id as decimal text
//   transactionType    the transaction type
//   triggerPrice       the trigger price, 0 when none, null when not finite
//   validity           the validity
// Cannot fail.
[[nodiscard]] DhanOrderRequestMembers dhan_order_request_members(
    const OrderIntent& order, const catalog::Instrument& instrument, std::string_view client_id,
    std::string_view correlation_id);

// The request body: the object of those members.
[[nodiscard]] nlohmann::json dhan_build_order_request(const OrderIntent& order,
                                                      const catalog::Instrument& instrument,
                                                      std::string_view client_id,
                                                      std::string_view correlation_id);

// The body as text, written from its members without building its object: byte for byte what
// foundation/json's writer gives for that object. Nothing when a text among them is not UTF-8,
// which the writer would alter: such a body cannot be journalled as sent.
[[nodiscard]] std::optional<std::string> dhan_order_request_text(
    const DhanOrderRequestMembers& members);

}  // namespace dhan_backend::execution
