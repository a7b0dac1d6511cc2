// revud_iri_diradad::market::pins: POST /api/market/pins, the instruments clients keep live
// outside the option chain (the automation pins under "native-automation").
//
// Each owner sends its complete list of tokens; the pin table keeps one set of instrument keys
// per owner (never an empty one), at most 3,000 keys over all owners, and always exactly what
// the feed worker was asked to subscribe. A request resolves its tokens to keys (each must be
// known under exactly one of nse_cm, nse_fo, bse_cm, bse_fo, mcx_fo), then subscribes the keys
// no owner pinned before (waiting for the worker) and unsubscribes those no owner pins any
// more, both in the ScripsLite intent; the table changes only once the worker took both.
//
// Replies: 200 {"success": true} (also when nothing changed); 401 "authentication error: Broker
// account changed" without a session or for another `account_id`, before anything else is
// looked at; 200 with `success` false and "Invalid Kotak subscription request" (owner empty or
// over 128 bytes, more than 3,000 tokens), "A requested Kotak instrument cannot be identified by
// token alone", "Too many pinned instruments"; 404 "not found" without a registry (asked only
// for a non-empty list); a feed error its kind's status. A failure leaves the table as it was;
// a refused unsubscribe after an accepted subscribe unsubscribes the keys just added again.
//
// Thread safety: the pin table's asynchronous lock is held from resolution to the reply, across
// the feed worker's answer, so pin requests run one at a time. Lock order: the session (released
// first), the pin table, then briefly the feed client's mutex.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace revud_iri_diradad::market::pins {

inline constexpr std::size_t kMaxOwnerBytes = 128;
inline constexpr std::size_t kMaxPinnedInstruments = 3000;
// Where a bare pinned token is looked for, in this order.
inline constexpr std::array<std::string_view, 5> kPinSegments = {"nse_cm", "nse_fo", "bse_cm",
                                                                 "bse_fo", "mcx_fo"};

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_pins_handler(
    lib::SharedKotakAppState state, foundation::net::Request request);

}  // namespace revud_iri_diradad::market::pins
