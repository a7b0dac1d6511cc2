/*
 * Decodes broker position rows into Position values and derives from them, and from the price
 * state, what a rule works with: identity keys, exit orders, fresh prices and the ATM row of an
 * option chain. Position keys and order matching both pass through normalized_exchange, so two
 * spellings of one exchange compare equal in either. For the ATM row, atm_row_index takes the spot
 * from quote_is_fresh, centres a window with nearest_strike_row and scores each row in it with
 * row_parity_gap, which prices both legs through fresh_price. Unusable input comes back as an
 * empty result or a DecodeError, and no state is kept between calls.
 */
#include "app/src/automation/model/position.h"

#include <cmath>
#include <limits>

#include "app/src/automation/settings.h"
#include "broker-core/src/contracts/names.h"

namespace app::automation::model {

namespace fj = foundation::json;
using foundation::runtime::MonotonicClock;
using foundation::runtime::TimePoint;

std::expected<std::vector<Position>, fj::DecodeError> parse_positions(std::string_view text) {
  return fj::decode<std::vector<Position>>(text);
}

std::expected<std::vector<Position>, fj::DecodeError> read_positions(const nlohmann::json& rows) {
  return fj::decode_json<std::vector<Position>>(rows);
}

// A name that is already normalised passes through unchanged, so applying this twice gives the
// same text as applying it once.
std::string normalized_exchange(std::string_view exchange) {
  if (exchange == "NSEFO" || exchange == "nse_fo") return "NFO";
  if (exchange == "BSEFO" || exchange == "bse_fo") return "BFO";
  return std::string(exchange);
}

// plan_matches_positions looks up a plan's expected quantities by this text, so the member order
// and separators must stay the same wherever keys are compared. The account id is not part of the
// key.
std::string position_key(const Position& p) {
  std::string key = normalized_exchange(p.exchange_segment);
  const std::string token = std::to_string(p.exchange_instrument_id);
  // One allocation: the evaluation pass forms the key of every open position on every tick.
  key.reserve(key.size() + token.size() + p.product_type.size() + p.trading_symbol.size() + 3);
  key += ':';
  key += token;
  key += ':';
  key += p.product_type;
  key += ':';
  key += p.trading_symbol;
  return key;
}

// Takes delivered and normalised spellings alike, so callers can pass exchange_segment without
// normalising it. A spelling added to normalized_exchange has to be added here too.
bool is_derivative_segment(std::string_view s) {
  return s == "nse_fo" || s == "bse_fo" || s == "NSEFO" || s == "BSEFO" || s == "NFO" ||
         s == "BFO";
}

// Quantity plays no part, so a flat position matches as well; plan_matches_positions tests net_qty
// itself before calling this.
bool position_matches_order(const Position& p, const Order& o) {
  return p.exchange_instrument_id == o.token && p.product_type == o.product &&
         normalized_exchange(p.exchange_segment) == normalized_exchange(o.exchange);
}

// Counts in lots and converts back to units at the end. Short 375 with a lot of 75 is 5 lots; a
// fraction of 0.5 gives 2.5, rounded to 3, so the order buys 225.
std::optional<Order> exit_order_for_fraction(const Position& p, double fraction) {
  // Besides refusing an unknown lot size, this keeps zero out of the remainder and division below.
  if (!p.market_lot || *p.market_lot == 0) return std::nullopt;
  if (p.net_qty == 0) return std::nullopt;
  // |INT64_MIN| does not fit an i64; as unsigned it does.
  const std::uint64_t open = p.net_qty < 0 ? 0 - static_cast<std::uint64_t>(p.net_qty)
                                           : static_cast<std::uint64_t>(p.net_qty);
  const std::uint64_t lot = *p.market_lot;
  if (open % lot != 0) return std::nullopt;
  const std::uint64_t lots = open / lot;
  // Exact comparison works because 1, 0.5 and 0.25 have exact binary forms. NaN differs from all
  // three and is refused here too.
  if (fraction != 1.0 && fraction != 0.25 && fraction != 0.5) return std::nullopt;
  // std::round rounds halves away from zero.
  double n = std::round(fraction * static_cast<double>(lots));
  // A quarter of one lot rounds to 0; raising it to 1 makes the order close the whole lot instead
  // of asking for nothing.
  if (n < 1.0) n = 1.0;
  // n never exceeds lots (fraction <= 1), so n * lot <= open and cannot overflow.
  const std::uint64_t wanted = static_cast<std::uint64_t>(n) * lot;
  const std::uint64_t quantity = wanted < open ? wanted : open;
  Order order;
  order.token = p.exchange_instrument_id;
  order.exchange = p.exchange_segment;
  order.product = p.product_type;
  order.quantity = static_cast<std::int64_t>(quantity);
  // A short position is closed by buying and a long one by selling; the quantity itself carries no
  // direction.
  order.buy = p.net_qty < 0;
  order.exit = true;
  return order;
}

// Each accepted JSON form ends up in one unsigned 64-bit number, so a single range check at the
// end serves them all. A JSON float such as 75.0 matches none of the branches and gives nothing.
std::optional<std::uint32_t> token_from_value(const nlohmann::json& value) {
  std::uint64_t n = 0;
  // Tested first because is_number_integer is also true for unsigned values.
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto s = value.get<std::int64_t>();
    if (s < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(s);
  } else if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Checks before multiplying that n * 10 + digit still fits. With n at 1844674407370955161 a
      // digit of 5 passes and 6 is refused. Without this, "18446744073709551617" would wrap round
      // to 1 and look like a valid token.
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
  } else {
    return std::nullopt;
  }
  if (n < 1 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

bool is_fresh(TimePoint received, TimePoint now) {
  return now - received <= kFreshFor;
}

// A token never seen and a price too old give the same empty result, so callers cannot tell the
// two apart. The clock is read on each call, so two look-ups in one pass may be judged at slightly
// different times.
std::optional<double> fresh_price(const PriceState& prices, std::uint32_t token,
                                  const MonotonicClock& clock) {
  const auto it = prices.ticks.find(token);
  if (it == prices.ticks.end() || !is_fresh(it->second.received, clock.now())) {
    return std::nullopt;
  }
  return it->second.price;
}

// Returns the price itself, not a yes or no. The key is looked up as given, with no change of
// case.
std::optional<double> quote_is_fresh(const PriceState& prices, std::string_view key,
                                     const MonotonicClock& clock) {
  const auto it = prices.keyed_prices.find(std::string(key));
  if (it == prices.keyed_prices.end() || !is_fresh(it->second.received, clock.now())) {
    return std::nullopt;
  }
  return it->second.price;
}

const nlohmann::json* chain_for_selection(const PriceState& prices,
                                          const nlohmann::json& underlying,
                                          const nlohmann::json& expiry) {
  // The type test has to come first, since get_ref and get throw on a value that is not a string.
  if (!underlying.is_string() || !expiry.is_string()) return nullptr;
  const ChainKey key{broker_core::contracts::upper_full(underlying.get_ref<const std::string&>()),
                     expiry.get<std::string>()};
  // Presence alone decides: a fetched chain hides a streamed one under the same key, whatever
  // either contains.
  if (const auto it = prices.chains.find(key); it != prices.chains.end()) return &it->second;
  if (const auto it = prices.stream_chains.find(key); it != prices.stream_chains.end()) {
    return &it->second;
  }
  return nullptr;
}

// Scans every row, so the rows need not be sorted. With strikes 24000 and 24050, a reference of
// 24030 picks index 1 (20 away against 30), while 24025 is a tie and keeps index 0.
std::optional<std::size_t> nearest_strike_row(std::optional<double> reference,
                                              const nlohmann::json& rows) {
  if (!reference || !rows.is_array()) return std::nullopt;
  std::optional<std::size_t> best;
  double best_distance = 0.0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // Skipped rows still count towards the index, so the result can be used directly on the
    // caller's array.
    if (!row.is_object()) continue;
    const auto strike = row.find("strike");
    if (strike == row.end() || !strike->is_number()) continue;
    const double value = strike->get<double>();
    // A NaN strike accepted as the first best would never be replaced, because comparisons with
    // NaN are false.
    if (!std::isfinite(value) || value <= 0.0) continue;
    const double distance = std::fabs(value - *reference);
    if (!best || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

namespace {

std::optional<std::uint32_t> member_token(const nlohmann::json& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end()) return std::nullopt;
  return token_from_value(*it);
}

}  // namespace

// By put-call parity the two premiums are about equal where the strike meets the forward price, so
// a small gap marks the money. A call at 112.5 and a put at 98 give 14.5. The index is returned
// with the gap so that the caller can keep the best pair as it is.
std::optional<std::pair<std::size_t, double>> row_parity_gap(const PriceState& prices,
                                                             const nlohmann::json& rows,
                                                             std::size_t index,
                                                             const MonotonicClock& clock) {
  // Indexing a const JSON array past its end is undefined, so the bound is checked before the
  // access.
  if (!rows.is_array() || index >= rows.size()) return std::nullopt;
  const auto& row = rows[index];
  if (!row.is_object()) return std::nullopt;
  const auto ce = member_token(row, "ce_id");
  const auto pe = member_token(row, "pe_id");
  if (!ce || !pe) return std::nullopt;
  const auto ce_price = fresh_price(prices, *ce, clock);
  const auto pe_price = fresh_price(prices, *pe, clock);
  if (!ce_price || !pe_price) return std::nullopt;
  return std::pair{index, std::fabs(*ce_price - *pe_price)};
}

std::optional<std::size_t> atm_row_index(const PriceState& prices, const nlohmann::json& chain,
                                         const MonotonicClock& clock) {
  if (!chain.is_object()) return std::nullopt;
  const auto rows = chain.find("rows");
  const auto index = chain.find("index");
  if (rows == chain.end() || !rows->is_array() || index == chain.end() || !index->is_string()) {
    return std::nullopt;
  }
  // The chain's "index" text is the key under which the spot is stored in the keyed prices.
  const auto spot = quote_is_fresh(prices, index->get_ref<const std::string&>(), clock);
  if (!spot) return std::nullopt;
  const auto nearest = nearest_strike_row(spot, *rows);
  // A nearest row also proves that the array is not empty, so size() - 1 below cannot wrap.
  if (!nearest) return std::nullopt;
  // Compared before subtracting, because an unsigned index below 4 would wrap. In 20 rows, nearest
  // 2 gives the window 0 to 6 and nearest 18 gives 14 to 19.
  const std::size_t first = *nearest >= 4 ? *nearest - 4 : 0;
  const std::size_t last = std::min(*nearest + 4, rows->size() - 1);
  std::optional<std::pair<std::size_t, double>> best;
  for (std::size_t i = first; i <= last; ++i) {
    const auto gap = row_parity_gap(prices, *rows, i, clock);
    // Rows without two fresh prices give no gap and drop out, so a neighbour can win over the
    // nearest strike.
    if (gap && (!best || gap->second < best->second)) best = gap;
  }
  // There is no fallback to the nearest strike when no row in the window can be priced.
  if (!best) return std::nullopt;
  return best->first;
}

}  // namespace app::automation::model

namespace foundation::json {

using app::automation::model::Position;

// Rows may also arrive as arrays in member order, so the order of this list is part of the input
// format and must not be rearranged.
std::expected<Position, DecodeError> Decoder<Position>::decode(const Value& v) {
  Position p;
  auto done = v.record({.name = "struct Position"}, required("account_id", p.account_id),
                       required("exchange_instrument_id", p.exchange_instrument_id),
                       required("exchange_segment", p.exchange_segment),
                       defaulted("trading_symbol", p.trading_symbol),
                       required("product_type", p.product_type), required("net_qty", p.net_qty),
                       optional("market_lot", p.market_lot),
                       defaulted("entry_price", p.entry_price),
                       defaulted("sell_avg", p.sell_avg), defaulted("buy_avg", p.buy_avg),
                       defaulted("sell_qty", p.sell_qty), defaulted("buy_qty", p.buy_qty),
                       defaulted("sell_amount", p.sell_amount),
                       defaulted("buy_amount", p.buy_amount),
                       defaulted("multiplier", p.multiplier),
                       optional("last_price", p.last_price),
                       optional("realized_mtm", p.realized_mtm),
                       optional("unrealized_mtm", p.unrealized_mtm),
                       defaulted("instrument", p.instrument));
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

}  // namespace foundation::json
