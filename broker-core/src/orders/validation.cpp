/*
 * Checks one order leg against its instrument row and builds the checked leg that later steps use.
 * validate_order_intent runs its checks from identity to market protection and returns at the
 * first failure, so the later checks and the final copy can rely on what the earlier ones proved.
 * The price bound and tick tests are separate functions, so they can also be called on their own.
 */
#include "broker-core/src/orders/validation.h"

#include <cmath>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace broker_core::orders {

namespace {

constexpr std::string_view kMismatch =
    "Instrument token/exchange does not match the current master";
constexpr std::string_view kProtection =
    "Market protection requires MARKET/SL-M and -1 or a percentage in (0,100]";

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

bool derivative_exchange(std::string_view exchange) {
  return one_of(exchange, {"NFO", "BFO", "CDS", "BCD", "MCX"});
}

std::unexpected<OrderRefusal> refuse(std::string_view text) {
  return std::unexpected(OrderRefusal{std::string(text)});
}

}  // namespace

// Only the upper side is bounded: -5 passes here, so a caller that needs a sign must test it
// itself. NaN and the infinities fail.
bool within_order_price_bound(double value) {
  return std::isfinite(value) && value <= kMaxOrderPrice;
}

std::optional<OrderRefusal> order_price_bound_refusal(double price, std::optional<double> trigger,
                                                      std::optional<double> protection) {
  if (!within_order_price_bound(price)) {
    return OrderRefusal{"Price must be finite and at most 10000000"};
  }
  if (trigger && !within_order_price_bound(*trigger)) {
    return OrderRefusal{"Trigger price must be finite and at most 10000000"};
  }
  if (protection && !within_order_price_bound(*protection)) {
    return OrderRefusal{"Market protection must be finite and at most 10000000"};
  }
  return std::nullopt;
}

// With tick 0.05, 100.10 rounds to 2002 ticks and comes back within rounding error, so it passes;
// 100.12 also rounds to 2002 ticks but lands 0.02 away and fails. The tolerance scales with the
// tick because decimal ticks such as 0.05 have no exact binary form. A NaN value fails the
// comparison.
bool tick_aligned(double value, double tick) {
  if (!std::isfinite(tick) || !(tick > 0.0)) return false;
  return std::fabs(std::round(value / tick) * tick - value) < tick * 1e-7;
}

std::expected<ValidatedLeg, OrderRefusal> validate_order_intent(
    OrderIntent intent, const market::MasterInstrument& instrument) {
  // 1-8: identity and the enumerated texts.
  if (intent.instrument_token != instrument.instrument_token ||
      intent.exchange != instrument.exchange) {
    return refuse(kMismatch);
  }
  if (!one_of(intent.transaction_type, {"BUY", "SELL"})) return refuse("Side must be BUY or SELL");
  // A view into the intent's own string, so it may be read only until order_type is moved into the
  // leg below.
  const std::string_view type = intent.order_type;
  if (!one_of(type, {"SL", "SL-M", "LIMIT", "MARKET"})) return refuse("Unsupported order type");
  if (!one_of(intent.product, {"MIS", "CNC", "MTF", "NRML"})) return refuse("Unsupported product");
  if (derivative_exchange(intent.exchange) && !one_of(intent.product, {"MIS", "NRML"})) {
    return refuse("Derivative instruments require MIS or NRML");
  }
  if (!one_of(intent.validity, {"DAY", "IOC"})) return refuse("Supported validity is DAY or IOC");
  if (intent.exchange == "MCX" && intent.validity == "IOC") {
    return refuse("Kite requires DAY validity on MCX");
  }
  if (!one_of(intent.variety, {"regular", "amo"})) {
    return refuse("Placement supports regular and amo varieties");
  }
  // 9-10: quantity and price.
  const std::int64_t lot = instrument.lot_size;
  // The zero test must come before the remainder, since an integer remainder by zero is undefined.
  // With lot 75, 150 passes and 100 is refused.
  if (lot == 0 || intent.quantity <= 0 || intent.quantity % lot != 0) {
    return refuse("Quantity must be a positive multiple of the instrument lot size");
  }
  // Zero is allowed at this point because MARKET and SL-M need no limit price; LIMIT and SL demand
  // a positive one further down.
  if (!std::isfinite(intent.price) || intent.price < 0.0) {
    return refuse("Price must be finite and nonnegative");
  }
  if (!within_order_price_bound(intent.price)) {
    return refuse("Price must be finite and at most 10000000");
  }
  // 11-14: the prices each order type needs or refuses.
  const double tick = instrument.tick_size;
  const bool limit_priced = type == "LIMIT" || type == "SL";
  const bool stop = type == "SL" || type == "SL-M";
  if (limit_priced && !(intent.price > 0.0 && tick_aligned(intent.price, tick))) {
    return refuse("Limit price must be positive and aligned to the instrument tick size");
  }
  if (stop) {
    const auto& trigger = intent.trigger_price;
    if (!trigger || !std::isfinite(*trigger) || !(*trigger > 0.0) ||
        !tick_aligned(*trigger, tick)) {
      return refuse("Stop order requires a positive tick-aligned trigger price");
    }
    if (!within_order_price_bound(*trigger)) {
      return refuse("Trigger price must be finite and at most 10000000");
    }
    // A BUY with trigger 100 needs a limit of 100 or more, a SELL one of 100 or less; equality
    // passes. The side is known to be BUY or SELL by now, so the else branch means SELL.
    if (type == "SL") {
      const bool beyond =
          intent.transaction_type == "BUY" ? intent.price >= *trigger : intent.price <= *trigger;
      if (!beyond)
        return refuse("Stop limit price must be beyond the trigger in the order direction");
    }
  } else if (intent.trigger_price && *intent.trigger_price != 0.0) {
    // A trigger of exactly 0 counts as absent on a non-stop order and is accepted; NaN differs
    // from 0 and is refused.
    return refuse("Trigger price is only valid for stop orders");
  }
  // 15-17.
  if (intent.disclosed_quantity &&
      (*intent.disclosed_quantity < 0 || *intent.disclosed_quantity > intent.quantity)) {
    return refuse("Disclosed quantity must lie within the order quantity");
  }
  if (const auto& pct = intent.market_protection_pct) {
    // Zero is outside the range: only -1 or a percentage above 0 and up to 100 passes.
    const bool in_range = std::isfinite(*pct) && (*pct == -1.0 || (*pct > 0.0 && *pct <= 100.0));
    if (!in_range) return refuse(kProtection);
    if (type != "MARKET" && type != "SL-M") return refuse(kProtection);
  }

  ValidatedLeg leg;
  // Drops the zero trigger tolerated above, so a trigger present in the leg is positive.
  if (intent.trigger_price && *intent.trigger_price > 0.0) leg.trigger_price = intent.trigger_price;
  leg.disclosed_quantity = intent.disclosed_quantity;
  // Market-priced types carry -1 when the intent names no protection. This has to precede the move
  // of order_type, which `type` still points into.
  if (type == "MARKET" || type == "SL-M")
    leg.market_protection = intent.market_protection_pct.value_or(-1.0);
  leg.freeze_limits = std::move(intent.freeze_limits);
  // The exchange and symbol come from the instrument row, while the order's own texts are moved
  // out of the intent, which this function owns.
  leg.exchange = instrument.exchange;
  leg.tradingsymbol = instrument.tradingsymbol;
  leg.product = std::move(intent.product);
  leg.transaction_type = std::move(intent.transaction_type);
  leg.order_type = std::move(intent.order_type);
  leg.validity = std::move(intent.validity);
  leg.variety = std::move(intent.variety);
  leg.name = instrument.name;
  leg.quantity = intent.quantity;
  leg.price = intent.price;
  leg.tick_size = instrument.tick_size;
  leg.instrument_token = instrument.instrument_token;
  leg.lot_size = instrument.lot_size;
  leg.exit_position = intent.exit_position;
  return leg;
}

}  // namespace broker_core::orders
