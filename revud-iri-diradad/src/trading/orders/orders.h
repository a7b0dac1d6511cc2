// revud_iri_diradad::trading::orders: the Kotak place request and the placement of order lists.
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
// the REST client's errors, those without a definite answer ending with kOrderOutcomeUnknown.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, KotakError>>
kotak_place_order(
    KotakOrderSubmitter submitter, KotakPlacePayload payload,
    foundation::runtime::CancellationToken halt = foundation::runtime::CancellationToken());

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
