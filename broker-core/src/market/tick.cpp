// The mode's text and the JSON forms of Tick and DepthLevel.
#include "broker-core/src/market/tick.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace broker_core::market {

namespace {

using nlohmann::ordered_json;

[[nodiscard]] ordered_json number(double v) {
  // JSON has no NaN or infinity, so such a value becomes null in the object itself, and code that
  // reads the object before it is serialized sees null too.
  return std::isfinite(v) ? ordered_json(v) : nullptr;
}

template <class T>
[[nodiscard]] ordered_json optional(const std::optional<T>& v) {
  if (!v) return nullptr;
  // Floating-point values go through number(), so an optional holding NaN gives null just like an
  // absent one. Integers must not take that path: its double parameter would turn a volume of 1200
  // into 1200.0.
  if constexpr (std::is_floating_point_v<T>) {
    return number(*v);
  } else {
    return ordered_json(*v);
  }
}

[[nodiscard]] ordered_json depth_json(const DepthSide& side) {
  ordered_json out = ordered_json::array();
  // Levels keep their packet order, and a side without levels gives [] rather than null because
  // `out` starts as an array.
  for (const DepthLevel& level : side) out.push_back(depth_level_json(level));
  return out;
}

}  // namespace

std::string_view tick_mode_text(TickMode mode) noexcept {
  switch (mode) {
    case TickMode::Ltp:
      return "ltp";
    case TickMode::Quote:
      return "quote";
    case TickMode::Full:
      return "full";
    // From here the text is not the enumerator's own value, so a cast cannot replace the switch:
    // DhanQuote is 5 in the enumeration but its text is "4".
    case TickMode::DhanIndex:
      return "1";
    case TickMode::DhanTicker:
      return "2";
    case TickMode::DhanQuote:
      return "4";
    case TickMode::DhanOpenInterest:
      return "5";
    case TickMode::DhanPreviousClose:
      return "6";
    case TickMode::DhanFull:
      return "8";
    case TickMode::Depth:
      return "depth";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "ltp";
}

ordered_json depth_level_json(const DepthLevel& level) {
  ordered_json out = ordered_json::object();
  out["quantity"] = level.quantity;
  out["price"] = number(level.price);
  out["orders"] = level.orders;
  return out;
}

ordered_json tick_json(const Tick& tick) {
  // An ordered_json keeps keys in the order they are first assigned, so the sequence of the lines
  // below is the key order of the output.
  ordered_json out = ordered_json::object();
  out["instrument_token"] = tick.instrument_token;
  out["last_price"] = number(tick.last_price);
  out["tradable"] = tick.tradable;
  out["mode"] = tick_mode_text(tick.mode);
  out["last_quantity"] = optional(tick.last_quantity);
  out["average_price"] = optional(tick.average_price);
  out["volume"] = optional(tick.volume);
  out["total_buy"] = optional(tick.total_buy);
  out["total_sell"] = optional(tick.total_sell);
  out["open"] = optional(tick.open);
  out["high"] = optional(tick.high);
  out["low"] = optional(tick.low);
  out["close"] = optional(tick.close);
  out["price_change"] = optional(tick.price_change);
  out["last_trade_time"] = optional(tick.last_trade_time);
  out["exchange_timestamp"] = optional(tick.exchange_timestamp);
  out["oi"] = optional(tick.oi);
  out["oi_high"] = optional(tick.oi_high);
  out["oi_low"] = optional(tick.oi_low);
  out["buy"] = depth_json(tick.buy);
  out["sell"] = depth_json(tick.sell);
  return out;
}

}  // namespace broker_core::market
