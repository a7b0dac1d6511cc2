// revud_iri_diradad::trading::routes orders: the Kotak order routes under /api/trading: the order
// book, one order, an order's history, cancelling one order or every open one, and modifying one.
//
// Replies are 200 {"data": <Kotak's JSON unchanged>, "success": true}, or kotak_error_response of
// the failure (its kind's status, {"error": display text, "success": false}):
//   GET    /orders              the order book's list in Kotak's order ([] for "no records");
//                               "kotak api error: Unexpected Kotak order book response" (500)
//                               when the reply holds no list. When the exit registry's lock is
//                               free, the recorded exits are settled against the list
//                               (exits::kotak_settle_exit_registry); it is never waited for
//   GET    /orders/:id          the order; "Invalid Kotak order ID" (400, nothing sent) for a
//                               number that is not ASCII letters and digits, "not found" (404)
//   GET    /orders/:id/history  Kotak's reply to the history request; the number is not checked
//                               (it travels inside the jData text)
//   POST   /orders/:id/cancel   body empty, or exactly one JSON CancelOrderRouteRequest with
//                               blanks around it, else "Invalid cancellation fields" (400). When
//                               the body names `after_market` or `trading_symbol`, the cancel is
//                               sent as given (am, on = :id, ts) without reading the order; else
//                               the order is read and cancelled as its after-market markers say.
//                               kotak_cancel_order refuses a flag other than "NO", or "YES"
//                               without a symbol, before sending
//   DELETE /orders              the cancel-all sweep; {"data": summary, "success": failed_count
//                               == 0}, 200 also when cancels failed; only a failed book read is
//                               an error
//   POST   /orders/:id/modify   body ModifyOrderRouteRequest (refused by the JSON body reader
//                               before anything else); see kotak_modify_order_handler
//
// Cancel, cancel-all and modify are order mutations: each runs in a task of its own that the
// request awaits, so once a request has started one it runs to its end, and every order request
// sent is logged with its outcome by the REST client, whatever becomes of the caller.
//
// Thread safety: every handler may run in any number of tasks at once; only the modify takes a
// lock (the exit registry's asynchronous mutex, shared with the place-orders route).
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/trading/orders/orders.h"
#include "revud-iri-diradad/src/trading/routes/requests.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace revud_iri_diradad::trading::routes {

// A price as Kotak's payloads write it: the shortest plain decimal that reads back exactly, no
// exponent, no forced fraction (250.0 as "250", 250.5 as "250.5"); zero, also -0.0, as "0".
[[nodiscard]] std::string kotak_price_text(double price);

// The modify request of order `order_number` from `body`: no = the number, am = after_market as
// given, mp "0", pt = the order type's text, dq = disclosed quantity or "0", pr = price, qt =
// quantity, vd = validity as given, tp = trigger price or "0" (prices as kotak_price_text).
[[nodiscard]] orders::KotakModifyPayload kotak_modify_payload(std::string order_number,
                                                              const ModifyOrderRouteRequest& body);

// The `qty` of a broker order object as a signed 64-bit quantity: a JSON integer in that range,
// or a text of decimal digits with one optional leading "+" or "-" (not empty, not a sign alone,
// nothing else, no overflow). Absent otherwise.
[[nodiscard]] std::optional<std::int64_t> kotak_existing_exit_quantity(const nlohmann::json& order);

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_orders_handler(
    lib::SharedKotakAppState state);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_cancel_all_orders_handler(
    lib::SharedKotakAppState state);
// The next four read `:id` from the request's path parameters.
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_order_handler(
    lib::SharedKotakAppState state, foundation::net::Request request);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_order_history_handler(
    lib::SharedKotakAppState state, foundation::net::Request request);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_cancel_order_handler(
    lib::SharedKotakAppState state, foundation::net::Request request);

// Modify, in this order: the exit registry's lock is taken (so a modify waits for a running
// place-orders batch and never interleaves with its exit bookkeeping); the order is read
// (kotak_fetch_order's errors end the request); when the registry's exit order numbers hold
// :id, the order's `qty` must read (kotak_existing_exit_quantity), else "Unable to reconcile the
// existing Kotak exit quantity" (400), and the requested quantity must not exceed it, else
// "Cancel the working exit before submitting a larger exit quantity." (400); an after-market
// order is modified with am "YES" whatever the body says; then the modify is sent and its reply
// answered. The lock is held until the outcome is in, also when the caller is gone by then.
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_modify_order_handler(
    lib::SharedKotakAppState state, foundation::net::Request request);

}  // namespace revud_iri_diradad::trading::routes
