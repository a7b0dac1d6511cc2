/*
 * Finds the chain row behind an option position, and the short position that stands for an
 * underlying and option type. A shift goes from the position's `instrument` to its chain, from the
 * chain to the row holding its token, and from there to the target row. Each missing link ends it
 * with nullopt, so a plan exists only once both its closing and its reopening order can be built.
 * No state is kept between calls.
 */
#include "app/src/automation/evaluator/strike_shift.h"

#include <compare>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "app/src/automation/evaluator/rule_fields.h"
#include "foundation/src/json/members.h"
#include "foundation/src/text/ascii.h"

namespace app::automation::evaluator {

using foundation::json::find_member;
using foundation::json::string_member;
using foundation::runtime::MonotonicClock;

const std::string* instrument_option_type(const nlohmann::json& instrument) {
  if (const std::string* type = string_member(instrument, "optionType")) return type;
  return string_member(instrument, "option_type");
}

bool instrument_underlying_is(const nlohmann::json& instrument, std::string_view underlying) {
  const std::string* text = string_member(instrument, "underlying");
  return text != nullptr && foundation::text::iequals(*text, underlying);
}

std::optional<Plan> plan_strike_shift(std::string key, const model::Position& position, bool away,
                                      std::uint64_t rows, const PriceState& prices,
                                      const MonotonicClock& clock) {
  const nlohmann::json& instrument = position.instrument;
  const nlohmann::json* chain = chain_named_by(prices, instrument, "underlying", "expiry");
  if (chain == nullptr) return std::nullopt;
  const nlohmann::json* chain_rows = find_member(*chain, "rows");
  if (chain_rows == nullptr || !chain_rows->is_array()) return std::nullopt;

  const std::string* type = instrument_option_type(instrument);
  if (type == nullptr) return std::nullopt;
  const bool call = *type == "CE";
  const std::string_view id_key = call ? "ce_id" : "pe_id";
  const std::string_view lot_key = call ? "ce_lot" : "pe_lot";

  const std::size_t count = chain_rows->size();
  // `count` is one past the last row and stands for "not found" until the loop sets a real index.
  std::size_t found = count;
  for (std::size_t i = 0; i < count; ++i) {
    if (row_token((*chain_rows)[i], id_key) == position.exchange_instrument_id) {
      found = i;
      break;
    }
  }
  if (found == count) return std::nullopt;

  // Later rows are higher strikes: away from the money for a call, closer to it for a put.
  const bool later = away == call;
  std::size_t target = 0;
  if (later) {
    // Compared by subtraction, since `found + rows` could wrap for a huge `rows`. With 10 rows and
    // the position at index 7, `rows` 2 gives target 9, while 3 is refused because 3 >= 10 - 7.
    if (rows >= count - found) return std::nullopt;
    target = found + static_cast<std::size_t>(rows);
  } else {
    // Without this test the unsigned subtraction would wrap: from index 2, `rows` 2 reaches row 0
    // and 3 is refused.
    if (rows > found) return std::nullopt;
    target = found - static_cast<std::size_t>(rows);
  }
  const nlohmann::json& row = (*chain_rows)[target];
  const auto token = row_token(row, id_key);
  if (!token || !model::fresh_price(prices, *token, clock)) return std::nullopt;

  auto close = model::exit_order_for_fraction(position, 1.0);
  if (!close) return std::nullopt;
  // The lot checked is that of the target row, because the whole closed quantity has to be opened
  // again there.
  if (!quantity_fits_lot(static_cast<std::uint64_t>(close->quantity), row, lot_key)) {
    return std::nullopt;
  }
  // Filled from `close` before `close` is moved into `orders` below; the other way round would
  // read moved-from strings. The side is the reverse of the closing order's: a short is closed by
  // buying, so this one sells.
  Order reopen;
  reopen.token = *token;
  reopen.exchange = close->exchange;
  reopen.product = close->product;
  reopen.quantity = close->quantity;
  reopen.buy = !close->buy;
  reopen.exit = false;
  std::vector<Order> orders;
  orders.push_back(std::move(*close));
  std::vector<Order> next;
  next.push_back(std::move(reopen));
  const model::Position* const one[] = {&position};
  return new_plan(std::move(key), std::move(orders), std::move(next), one);
}

std::optional<RuleInstrument> resolve_rule_instrument(std::span<const model::Position> positions,
                                                      std::string_view underlying,
                                                      std::string_view option_type,
                                                      const PriceState& prices,
                                                      const MonotonicClock& clock) {
  std::optional<RuleInstrument> best;
  for (const auto& p : positions) {
    if (p.net_qty >= 0 || !instrument_underlying_is(p.instrument, underlying)) continue;
    // Both spellings get a try, unlike in instrument_option_type, where a text `optionType`
    // settles the matter. With `optionType` "CALL" and `option_type` "CE", a search for "CE"
    // accepts the position here.
    const std::string* type = string_member(p.instrument, "optionType");
    if (type == nullptr || *type != option_type) {
      type = string_member(p.instrument, "option_type");
      if (type == nullptr || *type != option_type) continue;
    }
    const auto price = model::fresh_price(prices, p.exchange_instrument_id, clock);
    if (!price) continue;
    // Total order, so that a NaN price has a place too; the later of equals wins.
    if (!best || std::strong_order(*price, best->price) >= 0) best = RuleInstrument{&p, *price};
  }
  return best;
}

}  // namespace app::automation::evaluator
