// broker_core::orders validation: the one check every order leg passes before it reaches a
// broker.
//
// `validate_order_intent` holds an `OrderIntent` against the instrument-master row of its token
// and either refuses it with one sentence for the user or yields the `ValidatedLeg` that slices
// and order forms are made from. The rules are applied in a fixed order and the first that fails
// decides the text. Texts are compared byte for byte.
//
// Thread safety: pure functions.
#pragma once

#include "broker-core/src/market/instrument.h"
#include "broker-core/src/orders/intent.h"

#include <expected>
#include <optional>
#include <string>

namespace broker_core::orders {

// Why a leg was refused: the sentence for the user (each back end shows it as its own input
// error).
struct OrderRefusal {
  std::string text;
  friend bool operator==(const OrderRefusal&, const OrderRefusal&) = default;
};

// The refusal's display text.
[[nodiscard]] inline const std::string& api_error_text(const OrderRefusal& refusal) {
  return refusal.text;
}

// The highest price, trigger price or market protection a leg may carry. No Indian derivative
// trades near it; a value past it (1e300 is still a finite double) is a slip of a key or of a
// program, never an order, and the broker would be sent its hundreds of digits.
inline constexpr double kMaxOrderPrice = 10'000'000.0;

// Whether `value` is finite and at most kMaxOrderPrice.
[[nodiscard]] bool within_order_price_bound(double value);

// The refusal of a price, trigger price or market protection past the bound (or not finite), in
// that order; nothing when each is within it (an absent one is). For the back ends whose own
// checks do not already bound a field.
[[nodiscard]] std::optional<OrderRefusal> order_price_bound_refusal(
    double price, std::optional<double> trigger, std::optional<double> protection);

// The checked leg, or the text of the first rule that fails (exchange and token against the row,
// side, order type, product, derivative product, validity, MCX validity, variety, lot multiple,
// price, limit price, trigger, stop direction, trigger on a non-stop order, disclosed quantity,
// market protection).
[[nodiscard]] std::expected<ValidatedLeg, OrderRefusal> validate_order_intent(
    OrderIntent intent, const market::MasterInstrument& instrument);

// Whether `value` lies on the tick grid: tick finite and > 0 and
// |round(value / tick) * tick - value| < tick * 1e-7.
[[nodiscard]] bool tick_aligned(double value, double tick);

}  // namespace broker_core::orders
