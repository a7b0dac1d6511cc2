// revud_iri_diradad::trading::orders: the Kotak order requests (place, modify, cancel, the
// order book and history reads, cancel-all) and the placement of order lists.
//
// `KotakPlacePayload` is the place request in Kotak's own short keys, thirteen texts written as
// one compact JSON object in the fixed key order am, dq, es, mp, pc, pf, pr, pt, qt, rt, tp, ts,
// tt. Every new order goes out through `kotak_place_order`: one form POST to
// "/quick/order/rule/ms/place" through the REST client's order mutation (a slot of the shared
// order limiter, the session re-check, no retry; kotak/rest.h).
//
// `kotak_place_orders_concurrently` sends a list with at most 10 requests unfinished, each in a
// task of its own: a request handed to the HTTP client runs to its end and its outcome is kept,
// whatever happens to the caller. When the calling task is cancelled, no further order of the
// list is sent (those still waiting are refused with kotak::kOrderListHalted) and every outcome
// that arrives afterwards is logged with its position, since nobody is left to read it.
//
// The other jData payloads are flat records of texts written the same way, keys in declared
// order: modify (no, am, mp, pt, dq, pr, qt, vd, tp), cancel (am, on, ts; `ts` left out when
// empty), history (nOrdNo), margin (brkName, brnchId, exSeg, prc, prcTp, prod, qty, tok, trnsTp)
// and limits (seg, exch, prod).
//
// Modify and cancel are order mutations like place (`kotak_post_order_form`): a slot of the
// shared limiter, the session re-check, sent at most once, and when the request went out without
// a definite answer the error says the outcome is unknown. The reads (order book, one order,
// history) take no slot. Broker order objects stay the JSON Kotak sends (`nOrdNo`, `ordSt`,
// `trdSym`, ...).
//
// Thread safety: plain values and free functions; any number of calls may run at once.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/lib/state.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace revud_iri_diradad::trading::orders {

using lib::KotakOrderSubmitter;

inline constexpr std::string_view kPlaceOrderPath = "/quick/order/rule/ms/place";
inline constexpr std::string_view kModifyOrderPath = "/quick/order/vr/modify";
inline constexpr std::string_view kCancelOrderPath = "/quick/order/cancel";
inline constexpr std::string_view kOrderHistoryPath = "/quick/order/history";
inline constexpr std::string_view kOrderBookPath = "/quick/user/orders";
// Requests of one list unfinished at once.
inline constexpr std::size_t kPlaceConcurrency = 10;

struct KotakPlacePayload {
  std::string am;  // after-market flag, "NO" for a regular order
  std::string dq;  // disclosed quantity
  std::string es;  // exchange segment: nse_cm, bse_cm, nse_fo, bse_fo, mcx_fo
  std::string mp;  // market protection
  std::string pc;  // product: CNC, MIS, NRML
  std::string pf;
  std::string pr;  // price
  std::string pt;  // price type: MKT, L, SL, SL-M
  std::string qt;  // quantity, decimal
  std::string rt;  // validity
  std::string tp;  // trigger price
  std::string ts;  // trading symbol
  std::string tt;  // side: B, S
  friend bool operator==(const KotakPlacePayload&, const KotakPlacePayload&) = default;
};
using KotakPlaceOrder = KotakPlacePayload;

// The payload as a record, keys in their fixed order, every value a JSON string.
[[nodiscard]] nlohmann::ordered_json kotak_place_payload_record(const KotakPlacePayload& payload);
// Appends the payload's compact JSON text to `out`. The writer cannot fail (invalid UTF-8
// becomes U+FFFD), so this always succeeds; the result keeps the place request's contract.
[[nodiscard]] std::expected<void, std::string> kotak_place_payload_json(
    const KotakPlacePayload& payload, std::string& out);

// One order: the reply of Kotak (as the REST client's reply rules pass it) or a KotakError.
// Sends at most one request and never retries. Errors without a request: the header errors,
// Auth "The active broker is stopping. The queued order was not sent.", Auth "The broker session
// changed while the order was queued", Auth kOrderListHalted once `halt` fired. After a send
// the REST client's errors, those without a definite answer of the kind UnknownOutcome.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, KotakError>>
kotak_place_order(
    KotakOrderSubmitter submitter, KotakPlacePayload payload,
    foundation::runtime::CancellationToken halt = foundation::runtime::CancellationToken());

struct KotakModifyPayload {
  std::string no;  // order number
  std::string am;  // after-market flag
  std::string mp;  // market protection
  std::string pt;  // price type
  std::string dq;  // disclosed quantity
  std::string pr;  // price
  std::string qt;  // quantity
  std::string vd;  // validity
  std::string tp;  // trigger price
  friend bool operator==(const KotakModifyPayload&, const KotakModifyPayload&) = default;
};

struct KotakCancelPayload {
  std::string am;  // "YES" for an after-market order, else "NO"
  std::string on;  // order number
  std::string ts;  // trading symbol; needed for an after-market order, left out when empty
  friend bool operator==(const KotakCancelPayload&, const KotakCancelPayload&) = default;
};

struct KotakHistoryPayload {
  std::string nOrdNo;
  friend bool operator==(const KotakHistoryPayload&, const KotakHistoryPayload&) = default;
};

struct KotakMarginPayload {
  std::string brkName;
  std::string brnchId;
  std::string exSeg;   // exchange segment
  std::string prc;     // price
  std::string prcTp;   // price type
  std::string prod;    // product
  std::string qty;     // quantity
  std::string tok;     // instrument token
  std::string trnsTp;  // side
  friend bool operator==(const KotakMarginPayload&, const KotakMarginPayload&) = default;
};

struct KotakLimitsPayload {
  std::string seg;
  std::string exch;
  std::string prod;
  friend bool operator==(const KotakLimitsPayload&, const KotakLimitsPayload&) = default;
};

// Each payload as a record, keys in declared order, every value a JSON string; the cancel
// record has no `ts` when it is empty.
[[nodiscard]] nlohmann::ordered_json kotak_modify_payload_record(const KotakModifyPayload& payload);
[[nodiscard]] nlohmann::ordered_json kotak_cancel_payload_record(const KotakCancelPayload& payload);
[[nodiscard]] nlohmann::ordered_json kotak_history_payload_record(
    const KotakHistoryPayload& payload);
[[nodiscard]] nlohmann::ordered_json kotak_margin_payload_record(const KotakMarginPayload& payload);
[[nodiscard]] nlohmann::ordered_json kotak_limits_payload_record(const KotakLimitsPayload& payload);

// Whether the order's `ordSt` is "complete", "completed", "rejected", "canceled" or "cancelled"
// (ASCII case ignored). A missing, empty or non-text status is open.
[[nodiscard]] bool kotak_order_is_terminal(const nlohmann::json& order);
// Whether a broker order object is an after-market order: `ordGenTp` "amo" (ASCII case
// ignored), an `ordSt` containing "after market" (ASCII case ignored), or any of `amo`, `am`,
// `amoFlg` a text that reads "Y", "YES" or "TRUE" upper-cased.
[[nodiscard]] bool kotak_order_is_amo(const nlohmann::json& order);

// GET /quick/user/orders. Kotak's "no records" answer (NoData) reads as {"data": []}; every
// other error is returned unchanged.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, KotakError>>
kotak_fetch_order_book(kotak::KotakRestClient rest);

// The order objects of an order book reply: its `data` array, or the reply itself when that is
// an array. Else Kotak "Unexpected Kotak order book response".
[[nodiscard]] std::expected<std::vector<nlohmann::json>, KotakError> kotak_order_book_list(
    const nlohmann::json& reply);

// One order by number: GET /quick/user/orders/<number>, then the order whose `nOrdNo` text equals
// the number, looked for in the reply's `data` (or the reply), whether Kotak answered with that
// one order or with the whole book. Errors: Input "Invalid Kotak order ID" for a number that is
// empty or not ASCII letters and digits (nothing sent); NotFound when no order matches; the
// request's own errors.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, KotakError>>
kotak_fetch_order(kotak::KotakRestClient rest, std::string order_number);

// POST /quick/order/history with {"nOrdNo": number}: a plain form post, no slot, no re-check.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, KotakError>>
kotak_order_history(kotak::KotakRestClient rest, std::string order_number);

// The order mutation to /quick/order/vr/modify; errors as kotak_place_order's.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, KotakError>>
kotak_modify_order(KotakOrderSubmitter submitter, KotakModifyPayload payload);

// The order mutation to /quick/order/cancel. Refused first, nothing sent, with Input "A Kotak AMO
// cancellation requires the order's trading symbol" unless `am` is exactly "NO", or exactly
// "YES" with a trading symbol. Otherwise errors as kotak_place_order's.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, KotakError>>
kotak_cancel_order(KotakOrderSubmitter submitter, KotakCancelPayload payload);

// The cancel request of a broker order: after-market orders "YES" with their `trdSym` (empty
// when that is not a text), every other order "NO" without a symbol.
[[nodiscard]] KotakCancelPayload kotak_cancel_payload_for_order(const nlohmann::json& order,
                                                                std::string order_number);

// One cancellation of kotak_cancel_each_open_order: the order's number and Kotak's answer.
struct KotakCancelResult {
  std::string order_number;
  std::expected<nlohmann::json, KotakError> outcome;
};

// Cancels every open order of the book, one after another, each an order mutation of its own;
// orders without a text `nOrdNo` and terminal orders are skipped, and a failed cancel is
// recorded without stopping the sweep. Yields one result per cancellation, in book order.
// Errors: those of reading the order book.
[[nodiscard]] foundation::runtime::Task<std::expected<std::vector<KotakCancelResult>, KotakError>>
kotak_cancel_each_open_order(KotakOrderSubmitter submitter);

// The same as a summary: {"cancelled": [replies], "cancelled_count", "failed": [{"error":
// display text, "nOrdNo"}], "failed_count"}. Errors: those of reading the order book.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, KotakError>>
kotak_cancel_all_open_orders(KotakOrderSubmitter submitter);

struct KotakPlacementResult {
  std::size_t position = 0;  // in the input list, from 0
  std::expected<nlohmann::json, KotakError> outcome;
};

// Every order of the list, at most kPlaceConcurrency unfinished, started in list order; one
// result per order in the order the requests finished. Never fails as a whole.
[[nodiscard]] foundation::runtime::Task<std::vector<KotakPlacementResult>>
kotak_place_orders_concurrently(KotakOrderSubmitter submitter,
                                std::vector<KotakPlacePayload> orders);

}  // namespace revud_iri_diradad::trading::orders
