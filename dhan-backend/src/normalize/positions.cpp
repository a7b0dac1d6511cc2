/*
 * Turns one Dhan position row into the common position row, and a catalog instrument into the two
 * shapes other code reads. A row is first tied to the account, then its segment and security ID
 * are combined into the feed token, and the token leads through the index to the catalog record.
 * Quantities must be whole and agree with each other or the row is refused; the amounts,
 * break-even and entry price are derived from them afterwards. Nothing is written until every
 * check has passed, so a caller gets a full row or an error text.
 */
#include "dhan-backend/src/normalize/positions.h"

#include "dhan-backend/src/catalog/segments.h"
#include "dhan-backend/src/normalize/orders.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/time/time.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace dhan_backend::normalize {

namespace {

using foundation::json::find_member;
using nlohmann::json;

// Returns a reference, not a copy: it points into `object`, or at one shared static null when the
// key is absent. The result must not outlive `object`.
const json& member_or_null(const json& object, std::string_view key) {
  static const json kNull;
  const json* v = find_member(object, key);
  return v != nullptr ? *v : kNull;
}

std::string text_of(const json& object, std::string_view key) {
  return dhan_json_text(member_or_null(object, key));
}

double price_of(const json& object, std::string_view key) {
  return foundation::json::json_finite_number(member_or_null(object, key));
}

}  // namespace

InstrumentDescriptor dhan_instrument_descriptor(const catalog::Instrument& instrument) {
  InstrumentDescriptor d;
  d.underlying = instrument.underlying;
  d.expiry = instrument.expiry;
  // A strike that is NaN or infinite is left absent. A NaN kept here would also make a descriptor
  // unequal to itself under the defaulted comparison.
  if (instrument.strike && std::isfinite(*instrument.strike)) d.strike = instrument.strike;
  d.option_type = instrument.option;
  d.instrument_type = instrument.kind;
  return d;
}

json instrument_descriptor_json(const InstrumentDescriptor& d) {
  // In byte order of the names: each member goes in without a search.
  json out = json::object();
  foundation::json::append_member(out, "expiry", foundation::json::text_or_null(d.expiry));
  foundation::json::append_member(out, "instrumentType", d.instrument_type);
  foundation::json::append_member(out, "optionType", d.option_type);
  foundation::json::append_member(out, "strike", foundation::json::finite_or_null(d.strike));
  foundation::json::append_member(out, "underlying", d.underlying);
  return out;
}

broker_core::market::MasterInstrument dhan_kite_instrument(const catalog::Instrument& instrument) {
  broker_core::market::MasterInstrument m;
  m.instrument_token = instrument.token;
  m.exchange_token = instrument.security;
  m.tradingsymbol = instrument.symbol;
  m.name = instrument.underlying;
  m.last_price = 0.0;
  m.expiry = instrument.expiry;
  m.strike = instrument.strike;
  m.tick_size = instrument.tick;
  // The clamp comes before the cast, which would otherwise wrap modulo 2^32: a lot of
  // 5,000,000,000 becomes 4,294,967,295 rather than 705,032,704, and -5 becomes 0.
  m.lot_size = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(instrument.lot, 0, std::numeric_limits<std::uint32_t>::max()));
  m.instrument_type =
      instrument.option == "CE" || instrument.option == "PE" ? instrument.option : instrument.kind;
  m.segment = instrument.segment == "IDX_I" ? "INDICES" : instrument.segment;
  m.exchange = instrument.exchange;
  return m;
}

std::span<const std::string_view> dhan_position_row_members() {
  // Static, so the returned span stays valid after the call. A key newly read by
  // `dhan_normalize_position` must be added here too, or rows cut down to these names would
  // silently lose it.
  static constexpr std::string_view kNames[] = {
      "buyAvg",     "buyQty",  "costPrice",     "dhanClientId",    "exchangeSegment",
      "multiplier", "netQty",  "productType",   "realizedProfit",  "securityId",
      "sellAvg",    "sellQty", "tradingSymbol", "unrealizedProfit"};
  return kNames;
}

std::expected<json, std::string> dhan_normalize_position(
    const json& position, std::string_view client_id, std::span<const catalog::Instrument> catalog,
    const catalog::TokenIndex& index, const foundation::runtime::Clock& clock) {
  // Compared as text, so an ID sent as a JSON number matches by its decimal form.
  if (text_of(position, "dhanClientId") != client_id) {
    return std::unexpected(std::string("Dhan position belongs to another account"));
  }
  const std::string segment = text_of(position, "exchangeSegment");
  auto number = catalog::dhan_segment_number(segment);
  if (!number) return std::unexpected(std::move(number.error()));
  const auto security = catalog::parse_security_id(text_of(position, "securityId"));
  if (!security) return std::unexpected(std::string("Invalid Dhan position security"));
  auto token = catalog::dhan_instrument_token(*number, *security);
  if (!token) return std::unexpected(std::move(token.error()));
  // Through the index: a scan of a 250,000-row catalog per row was most of a reconciliation.
  const std::uint32_t* at = index.find(*token);
  // Catalog and index are separate arguments, so the position found is checked against the
  // catalog's size and the record's own token. A mismatch counts as no instrument rather than
  // describing the wrong one, and the row is still produced.
  const catalog::Instrument* instrument =
      at && *at < catalog.size() && catalog[*at].token == *token ? &catalog[*at] : nullptr;

  const auto buy_qty = dhan_whole_quantity(member_or_null(position, "buyQty"));
  if (!buy_qty) return std::unexpected(buy_qty.error());
  const auto sell_qty = dhan_whole_quantity(member_or_null(position, "sellQty"));
  if (!sell_qty) return std::unexpected(sell_qty.error());
  const double buy_avg = price_of(position, "buyAvg");
  const double sell_avg = price_of(position, "sellAvg");
  const auto net_qty = dhan_whole_quantity(member_or_null(position, "netQty"));
  if (!net_qty) return std::unexpected(net_qty.error());
  // Must stay ahead of the subtraction below, which relies on both signs having been checked.
  if (*buy_qty < 0 || *sell_qty < 0) {
    return std::unexpected(std::string("Negative cumulative Dhan position quantity"));
  }
  // Both are non-negative, so the difference cannot overflow.
  if (*buy_qty - *sell_qty != *net_qty) {
    return std::unexpected(
        std::string("Dhan net position differs from its cumulative buy/sell quantities"));
  }
  const double cost_price = price_of(position, "costPrice");
  const double realized = price_of(position, "realizedProfit");
  const double unrealized = price_of(position, "unrealizedProfit");

  const double buy_amount = buy_avg * static_cast<double>(*buy_qty);
  const double sell_amount = sell_avg * static_cast<double>(*sell_qty);
  const double net_amount = buy_amount - sell_amount;
  // Net cash paid per net unit. Buying 100 at 50 and selling 40 at 55 gives (5000 - 2200) / 60 =
  // 46.67; for a short, both signs are negative and cancel: buying 40 at 50 and selling 100 at 55
  // gives -3500 / -60 = 58.33. A flat position takes 0 instead of dividing by zero.
  const double bep = *net_qty == 0 ? 0.0 : net_amount / static_cast<double>(*net_qty);
  // A positive cost price wins. Otherwise a long position takes its buy average, and a short or
  // flat one its sell average.
  const double entry_price = cost_price > 0.0 ? cost_price : (*net_qty > 0 ? buy_avg : sell_avg);
  const auto number_or_null = [](double v) { return foundation::json::finite_or_null(v); };

  // In byte order of the names: each member goes in without a search.
  json row = json::object();
  // A key added below belongs at its sorted place among the calls, since members are appended in
  // the order given.
  const auto add = [&row](std::string_view key, json value) {
    foundation::json::append_member(row, key, std::move(value));
  };
  add("account_id", std::string(client_id));
  add("bep", number_or_null(bep));
  add("buy_amount", number_or_null(buy_amount));
  add("buy_avg", number_or_null(buy_avg));
  add("buy_qty", *buy_qty);
  add("entry_price", number_or_null(entry_price));
  add("exchange_instrument_id", *token);
  add("exchange_segment", std::string(catalog::dhan_segment_exchange(segment)));
  // Without a catalog record this is null, and `market_lot` below falls back to 1.
  add("instrument", instrument != nullptr
                        ? instrument_descriptor_json(dhan_instrument_descriptor(*instrument))
                        : json(nullptr));
  // The time of this conversion by the given clock, not a time taken from the Dhan row.
  add("last_updated", foundation::time::format_rfc3339(clock.now(), foundation::time::Offset::Utc));
  add("market_lot", instrument != nullptr ? instrument->lot : 1);
  add("mtm", number_or_null(realized + unrealized));
  // Values under 1 are raised to 1: 0 gives 1.0, while 25 stays 25.
  add("multiplier", number_or_null(std::max(price_of(position, "multiplier"), 1.0)));
  add("net_amount", number_or_null(net_amount));
  add("net_qty", *net_qty);
  add("product_type", dhan_product_code(text_of(position, "productType")));
  add("realized_mtm", number_or_null(realized));
  add("sell_amount", number_or_null(sell_amount));
  add("sell_avg", number_or_null(sell_avg));
  add("sell_qty", *sell_qty);
  // Passed on as the JSON value itself, so an absent symbol is written as null, where `text_of`
  // would give an empty string.
  add("trading_symbol", member_or_null(position, "tradingSymbol"));
  add("unrealized_mtm", number_or_null(unrealized));
  return row;
}

}  // namespace dhan_backend::normalize
