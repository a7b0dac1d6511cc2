// revud_iri_diradad::trading::batch prepare: a place-orders batch's legs made ready to send.
//
// Each leg is looked up in the batch's registry copy; a market leg with a protection percentage
// above 0 becomes a limit order priced a percentage away from the last traded price, on the
// 0.05 tick and always on the far side of that price (never below one tick); a leg with
// `freeze_limits` is cut into slices of whole lots no larger than its index's freeze quantity,
// the odd remainder joining the last slice. A leg that cannot be prepared is refused with a
// text and the other legs go on; nothing is sent here.
//
// A freeze quantity above 0 but below one lot cannot make a single whole-lot slice; such a leg
// (with a larger quantity) is refused with "freeze limit <f> is below one lot of <l> for
// instrument <token>" rather than dropped, so every leg yields slices or a refusal.
//
// Thread safety: pure functions over values the caller holds.
#pragma once

#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/market/broadcast/state.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/trading/orders/enums.h"
#include "revud-iri-diradad/src/trading/orders/orders.h"
#include "revud-iri-diradad/src/trading/routes/requests.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace revud_iri_diradad::trading::batch {

// The price step of every instrument, in paise.
inline constexpr std::int64_t kTickPaise = 5;

struct PreparedLeg {
  std::optional<std::int64_t> disclosed_quantity;
  std::optional<double> trigger_price;
  std::string instrument_token;
  std::string validity;
  std::size_t source_index = 0;  // the leg's position in the request
  std::int64_t quantity = 0;
  double price = 0.0;
  orders::TransactionType side{};
  orders::ProductType product{};
  orders::OrderType order_type{};
  orders::ExchangeSegment exchange_segment{};
  friend bool operator==(const PreparedLeg&, const PreparedLeg&) = default;
};

// A leg that cannot be sent: the text its result entry shows, and the leg's position.
struct KotakLegRefusal {
  std::string error;
  std::size_t source_index = 0;
  friend bool operator==(const KotakLegRefusal&, const KotakLegRefusal&) = default;
};

struct KotakPreparedLegs {
  std::vector<PreparedLeg> legs;         // request order, the slices of one leg together
  std::vector<KotakLegRefusal> refused;  // request order
  // The registry row of each of `legs`, same positions; they live as long as the registry that
  // was passed in.
  std::vector<const market::registry::KotakInstrument*> rows;
};

// Every leg prepared or refused (see the top). Refusal texts, in the order they are tested:
//   "instrument not found in registry: <segment>/<token>"
//   "LTP unavailable for instrument <token>; cannot apply market protection"
//   "kotak api error: LTP unavailable for instrument <token>"
//   "kotak api error: invalid market protection percentage <percentage>"
//   "kotak api error: instrument name missing for <token>"
//   "kotak api error: unknown underlying name: <name>"
//   "freeze limit not configured for index <symbol>"
//   "lot size unknown for instrument <token>"
//   "freeze limit <f> is below one lot of <l> for instrument <token>"
[[nodiscard]] KotakPreparedLegs prepare_order_leg(
    const std::vector<routes::PlaceOrderRouteRequest>& legs,
    const market::registry::InstrumentRegistry& registry,
    const market::broadcast::KotakMarketState& prices);

// Turns the leg into a limit order at the protected price: n = round((1 + s x pct / 100) x ltp /
// 0.05) ticks (s = +1 buying, -1 selling; halves away from zero), one tick further when that does
// not clear the LTP, at least one tick; the price is n x 5 / 100, so its shortest text has at
// most two decimals. Errors (Kotak): "LTP unavailable for instrument <token>" for an LTP that is
// not finite or not above 0, "invalid market protection percentage <pct>" for a percentage that
// is not finite or not above 0. On error the leg is unchanged.
[[nodiscard]] std::expected<void, KotakError> market_protection_price(PreparedLeg& leg,
                                                                      double last_price,
                                                                      double percentage);

// The slices of whole lots (see the top). One slice, the leg unchanged, when the freeze quantity
// or the lot size is not above 0 or the quantity is not above the freeze quantity; otherwise
// copies with their own quantities and a disclosed quantity of 0. Empty when the freeze quantity
// is below one lot.
[[nodiscard]] std::vector<PreparedLeg> split_by_freeze_limit(const PreparedLeg& leg,
                                                             std::int64_t freeze_quantity,
                                                             std::int64_t lot_size);

// The place request of a prepared leg, with the registry entry's trading symbol. Error (Kotak):
// "instrument not found in registry: <segment>/<token>".
[[nodiscard]] std::expected<orders::KotakPlacePayload, KotakError> kotak_place_payload_from_leg(
    const PreparedLeg& leg, const market::registry::InstrumentRegistry& registry);
// The same with the leg's registry row already found.
[[nodiscard]] orders::KotakPlacePayload kotak_place_payload_from_leg(
    const PreparedLeg& leg, const market::registry::KotakInstrument& row);

}  // namespace revud_iri_diradad::trading::batch
