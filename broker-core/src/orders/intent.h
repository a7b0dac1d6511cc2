// broker_core::orders intent: one order leg as the local API receives it, and the checked leg
// that slices and broker order forms are made from.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace broker_core::orders {

// "DAY" and "regular": the only source of these two defaults, for every reader of an order leg.
[[nodiscard]] std::string default_validity();
[[nodiscard]] std::string default_variety();

// One order leg as the local API receives it (each back end reads it from its own body form).
struct OrderIntent {
  std::uint32_t instrument_token = 0;  // required
  std::string exchange;                // required
  std::string product;                 // required
  std::string transaction_type;        // required
  std::string order_type;              // required
  std::int64_t quantity = 0;           // required, in units
  double price = 0.0;
  std::optional<double> trigger_price;
  std::optional<std::int64_t> disclosed_quantity;
  std::string validity = default_validity();
  std::string variety = default_variety();
  std::optional<double> market_protection_pct;
  std::optional<std::map<std::string, std::int64_t>> freeze_limits;
  bool exit_position = false;
  friend bool operator==(const OrderIntent&, const OrderIntent&) = default;
};

// One checked order leg, ready for a broker (made by validate_order_intent).
struct ValidatedLeg {
  std::optional<double> trigger_price;
  std::optional<std::int64_t> disclosed_quantity;
  std::optional<double> market_protection;
  std::optional<std::map<std::string, std::int64_t>> freeze_limits;
  std::string exchange;
  std::string tradingsymbol;
  std::string product;
  std::string transaction_type;
  std::string order_type;
  std::string validity;
  std::string variety;
  std::string name;
  std::int64_t quantity = 0;
  double price = 0.0;
  double tick_size = 0.0;
  std::uint32_t instrument_token = 0;
  std::uint32_t lot_size = 0;
  bool exit_position = false;
  friend bool operator==(const ValidatedLeg&, const ValidatedLeg&) = default;
};
// The checked leg under the name the other back ends' order code reads it by.
using ValidatedOrder = ValidatedLeg;

}  // namespace broker_core::orders
