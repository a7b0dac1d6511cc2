// app::automation::model positions and option chains: the broker positions as the rules read
// them and the small functions every rule uses on them and on the price state.
//
// Position rows are read from the local API's `positions` array: a row is an object (members in
// any order) or an array of the members in declared order; unknown members are skipped, a member
// given twice, a missing required member or a mistyped value makes the row unreadable, and one
// unreadable row makes the whole list unreadable. Integers accept only JSON integers in range
// (75.0 is refused), floats any JSON number, texts only strings.
//
// Prices are fresh when received at most 15 s ago on the monotonic clock (exactly 15 s is fresh).
//
// Thread safety: pure functions. The price-state functions expect the caller to hold the price
// state's lock; a chain they return points into it and is valid only while the lock is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/automation/journal.h"
#include "app/src/automation/price_state.h"
#include "foundation/src/json/decode.h"
#include "foundation/src/runtime/monotonic_clock.h"

namespace app::automation::model {

// How long a received price counts as fresh.
inline constexpr std::chrono::seconds kFreshFor{15};

struct Position {
  std::string account_id;
  std::uint32_t exchange_instrument_id = 0;  // instrument token
  std::string exchange_segment;              // as delivered ("nse_fo", "NFO", ...)
  std::string trading_symbol;
  std::string product_type;  // MIS, NRML, CNC
  std::int64_t net_qty = 0;  // above 0 long, below 0 short
  std::optional<std::uint32_t> market_lot;
  double entry_price = 0.0;
  double sell_avg = 0.0;
  double buy_avg = 0.0;
  std::int64_t sell_qty = 0;
  std::int64_t buy_qty = 0;
  double sell_amount = 0.0;
  double buy_amount = 0.0;
  double multiplier = 1.0;
  std::optional<double> last_price;
  std::optional<double> realized_mtm;
  std::optional<double> unrealized_mtm;
  nlohmann::json instrument;  // as delivered; null when absent
  friend bool operator==(const Position&, const Position&) = default;
};

// Reads a whole `positions` array from its text, or from a value already parsed. Errors: the
// first fault.
[[nodiscard]] std::expected<std::vector<Position>, foundation::json::DecodeError> parse_positions(
    std::string_view text);
[[nodiscard]] std::expected<std::vector<Position>, foundation::json::DecodeError> read_positions(
    const nlohmann::json& rows);

// "NSEFO"/"nse_fo" -> "NFO", "BSEFO"/"bse_fo" -> "BFO", anything else unchanged (exact case).
[[nodiscard]] std::string normalized_exchange(std::string_view exchange);

// <normalised exchange>:<token>:<product>:<symbol>, e.g. NFO:41422:NRML:NIFTY25DEC24000CE.
[[nodiscard]] std::string position_key(const Position& position);

// True for exactly nse_fo, bse_fo, NSEFO, BSEFO, NFO and BFO.
[[nodiscard]] bool is_derivative_segment(std::string_view segment);

// Same token, same product byte for byte, same normalised exchange.
[[nodiscard]] bool position_matches_order(const Position& position, const Order& order);

// The exit order closing `fraction` (exactly 1, 0.5 or 0.25) of a position in whole lots, at
// least one lot and never more than is open; none without a lot size, with a flat position, with
// an open quantity that is not whole lots, or with any other fraction. The order keeps the
// exchange as delivered.
[[nodiscard]] std::optional<Order> exit_order_for_fraction(const Position& position,
                                                           double fraction);

// An instrument token from JSON: a non-negative JSON integer, or decimal digits with at most one
// leading "+"; from 1 to 4294967295.
[[nodiscard]] std::optional<std::uint32_t> token_from_value(const nlohmann::json& value);

// Whether a price received at `received` is still fresh at `now`.
[[nodiscard]] bool is_fresh(foundation::runtime::TimePoint received,
                            foundation::runtime::TimePoint now);

// The token's last price when fresh.
[[nodiscard]] std::optional<double> fresh_price(const PriceState& prices, std::uint32_t token,
                                                const foundation::runtime::MonotonicClock& clock);

// The price stored under exactly `key` in the keyed prices when fresh.
[[nodiscard]] std::optional<double> quote_is_fresh(
    const PriceState& prices, std::string_view key,
    const foundation::runtime::MonotonicClock& clock);

// The chain of (upper-cased underlying, expiry): the fetched chains first, then the streamed
// ones. Both values must be strings.
[[nodiscard]] const nlohmann::json* chain_for_selection(const PriceState& prices,
                                                        const nlohmann::json& underlying,
                                                        const nlohmann::json& expiry);

// The index of the first row (an object with a positive finite numeric `strike`) nearest to
// `reference`; a later row wins only when strictly nearer. None without a reference or a row.
[[nodiscard]] std::optional<std::size_t> nearest_strike_row(std::optional<double> reference,
                                                            const nlohmann::json& rows);

// (index, |call price - put price|) when the row at `index` is an object whose `ce_id` and
// `pe_id` are tokens with fresh prices.
[[nodiscard]] std::optional<std::pair<std::size_t, double>> row_parity_gap(
    const PriceState& prices, const nlohmann::json& rows, std::size_t index,
    const foundation::runtime::MonotonicClock& clock);

// The ATM row of a chain: among the rows up to 4 either side of the row nearest the chain's
// fresh spot, the first with the smallest call-put price gap.
[[nodiscard]] std::optional<std::size_t> atm_row_index(
    const PriceState& prices, const nlohmann::json& chain,
    const foundation::runtime::MonotonicClock& clock);

}  // namespace app::automation::model

template <>
struct foundation::json::Decoder<app::automation::model::Position> {
  static std::expected<app::automation::model::Position, DecodeError> decode(const Value& v);
};
