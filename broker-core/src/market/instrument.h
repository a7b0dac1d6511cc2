// broker_core::market instrument: one row of an instrument master in the Kite column layout,
// which every back end's master is read into, and the row's canonical underlying.
//
// Thread safety: plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace broker_core::market {

// One row of the instrument master, in the column order of the Kite master CSV.
struct MasterInstrument {
  std::uint32_t instrument_token = 0;
  std::uint32_t exchange_token = 0;
  std::string tradingsymbol;
  std::string name;
  double last_price = 0.0;
  std::optional<std::string> expiry;  // YYYY-MM-DD
  std::optional<double> strike;
  double tick_size = 0.0;
  std::uint32_t lot_size = 0;
  std::string instrument_type;
  std::string segment;
  std::string exchange;
  friend bool operator==(const MasterInstrument&, const MasterInstrument&) = default;
};

// The row's canonical underlying (one of the six, or INDIAVIX / NIFTYNEXT50 for index rows), or
// none. Option and future rows are known by their `name`, index rows by name or index symbol.
[[nodiscard]] std::optional<std::string_view> underlying_of_instrument(const MasterInstrument& row);
// Whether the row's canonical underlying is `underlying`.
[[nodiscard]] bool has_underlying(const MasterInstrument& row, std::string_view underlying);

}  // namespace broker_core::market
