/*
 * Turns one position row into the common position record, refusing the row when its figures do not
 * agree or cannot be priced. One walk collects pointers to the members; the account, the symbol,
 * the quantities, the multiplier and the profit figures are then checked in that order, and the
 * first failure names the error. Amounts, entry price and break-even are computed from the checked
 * values, and the record is written by place in one call. Quantities and realized profit are read
 * strictly, while buy and sell averages that do not read count as 0. The clock supplies the
 * record's UTC timestamp.
 */
#include "fyers-backend/src/normalize/positions.h"

#include "foundation/src/json/fixed_members.h"
#include "foundation/src/json/members.h"
#include "foundation/src/time/time.h"
#include "fyers-backend/src/lib/json_text.h"
#include "fyers-backend/src/normalize/orders.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

namespace fyers_backend::normalize {

namespace {

using foundation::json::find_member;
using nlohmann::json;

// Every member the converter reads, in byte order, so that one walk of a row finds them all.
constexpr auto kPositionKeys = [] {
  std::array<std::string_view, 15> keys = {
      "avgPrice",        "buyAvg",  "buyQty",      "crossCurrency", "netAvg",
      "netQty",          "pl",      "productType", "qtyMulti_com",  "rbiRefRate",
      "realized_profit", "sellAvg", "sellQty",     "symbol",        "unrealized_profit"};
  std::ranges::sort(keys);
  return keys;
}();
// Equal neighbours fail this as well as misordered ones, so each key has exactly one place.
static_assert(std::ranges::adjacent_find(kPositionKeys, std::ranges::greater_equal()) ==
              kPositionKeys.end());

consteval std::size_t position_key(std::string_view key) {
  return foundation::json::member_index(kPositionKeys, key);
}

// The members of a normalised row, in byte order; every row has them all.
constexpr std::array<std::string_view, 22> kRowKeys = {"account_id",
                                                       "bep",
                                                       "buy_amount",
                                                       "buy_avg",
                                                       "buy_qty",
                                                       "entry_price",
                                                       "exchange_instrument_id",
                                                       "exchange_segment",
                                                       "instrument",
                                                       "last_updated",
                                                       "market_lot",
                                                       "mtm",
                                                       "multiplier",
                                                       "net_amount",
                                                       "net_qty",
                                                       "product_type",
                                                       "realized_mtm",
                                                       "sell_amount",
                                                       "sell_avg",
                                                       "sell_qty",
                                                       "trading_symbol",
                                                       "unrealized_mtm"};
// The converter fills its values by position, so a key added here needs its value inserted at the
// same position there; this check sees the names' order, not whether the values line up.
static_assert(std::ranges::adjacent_find(kRowKeys, std::ranges::greater_equal()) == kRowKeys.end());

// What the converter reads: its own members and the account's (fyers_record_of_account).
constexpr auto kReadMembers = [] {
  // The two account names are appended after the sorted keys, so the combined list is not in byte
  // order and its places beyond kPositionKeys have no slot in PositionMembers.
  std::array<std::string_view, kPositionKeys.size() + 2> names{};
  std::ranges::copy(kPositionKeys, names.begin());
  names[kPositionKeys.size()] = "clientId";
  names[kPositionKeys.size() + 1] = "client_id";
  return names;
}();

using PositionMembers = std::array<const json*, kPositionKeys.size()>;

// A member when it is a finite number of any kind; strings are not read.
std::optional<double> finite_number(const json* v) {
  // The type is tested first because a numeric string must count as missing here, not as a number.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  return std::isfinite(d) ? std::optional(d) : std::nullopt;
}

double lenient_number(const json* v) {
  // A missing member and one that does not read both end as 0, so callers cannot tell them apart.
  return v != nullptr ? foundation::json::json_finite_number(*v) : 0.0;
}

json number_or_null(double v) {
  // JSON has no infinity or NaN; a product that overflows a double becomes null in the row.
  return std::isfinite(v) ? json(v) : json(nullptr);
}

std::expected<double, std::string> unrealized_fallback(const json* unrealized, const json* pl,
                                                       double realized) {
  // A reported unrealized figure wins. Otherwise it is the total less the realized part: pl 150
  // with realized 40 gives 110. With neither figure there is an error, not a silent 0.
  if (auto value = finite_number(unrealized)) return *value;
  if (auto total = finite_number(pl)) return *total - realized;
  return std::unexpected("Fyers unrealized P&L missing");
}

}  // namespace

std::span<const std::string_view> fyers_position_members() {
  return kReadMembers;
}

std::expected<double, std::string> fyers_unrealized_fallback(const json& position,
                                                             double realized) {
  // The same rule for a caller holding a raw row: members are searched by name because no prepared
  // pointers exist.
  return unrealized_fallback(find_member(position, "unrealized_profit"),
                             find_member(position, "pl"), realized);
}

std::expected<json, std::string> fyers_normalize_position(const json& position,
                                                          std::string_view client_id,
                                                          const FyersSymbolLookup& symbols,
                                                          const foundation::runtime::Clock& clock) {
  // The pointers refer into `position`, which must stay unchanged while they are in use.
  PositionMembers found;
  foundation::json::find_members(position, kPositionKeys, found);
  // The owner is looked up by name in the row itself, since kPositionKeys does not include the
  // account members.
  if (!fyers_record_of_account(position, client_id)) {
    return std::unexpected("Fyers position belongs to another account");
  }
  // An owned copy, used for the lookup now and moved into the record as trading_symbol at the end.
  std::string symbol = lib::fyers_json_text(found[position_key("symbol")]);
  const market::Instrument* instrument = symbols.find(symbol);
  // An order can be written without its instrument, but a position cannot: the token, exchange,
  // lot and default multiplier all come from it.
  if (instrument == nullptr) {
    return std::unexpected("Fyers position symbol is absent from current catalog");
  }

  // All three quantities are required; a missing one is refused like a malformed one.
  const auto buy = fyers_whole_quantity(found[position_key("buyQty")]);
  if (!buy) return std::unexpected(buy.error());
  const auto sell = fyers_whole_quantity(found[position_key("sellQty")]);
  if (!sell) return std::unexpected(sell.error());
  const auto net = fyers_whole_quantity(found[position_key("netQty")]);
  if (!net) return std::unexpected(net.error());
  // Both are checked non-negative first, so buy - sell cannot overflow.
  if (*buy < 0 || *sell < 0 || *buy - *sell != *net) {
    return std::unexpected("Fyers position cumulative quantities do not match net quantity");
  }

  const json* multiplier = found[position_key("qtyMulti_com")];
  // The catalog's multiplier serves only when the row has no such member. One that is present but
  // unreadable becomes 0 and is refused below, instead of being replaced quietly.
  const double base = multiplier != nullptr ? lenient_number(multiplier) : instrument->multiplier;
  double rate = 1.0;
  const json* cross = found[position_key("crossCurrency")];
  // Only the exact string "Y" asks for a conversion; otherwise the rate stays 1 and rbiRefRate is
  // not looked at.
  if (cross != nullptr && cross->is_string() && cross->get_ref<const std::string&>() == "Y") {
    const auto ref = finite_number(found[position_key("rbiRefRate")]);
    if (!ref || !(*ref > 0.0)) return std::unexpected("Fyers currency conversion rate missing");
    rate = *ref;
  }
  const double m = base * rate;
  // The product is checked, not just its factors, because it can overflow. A zero must not pass,
  // as the realized profit is divided by m below. Writing !(m > 0.0) also refuses NaN.
  if (!std::isfinite(m) || !(m > 0.0)) return std::unexpected("Invalid Fyers monetary multiplier");

  const double buy_avg = lenient_number(found[position_key("buyAvg")]);
  const double sell_avg = lenient_number(found[position_key("sellAvg")]);
  const auto realized = finite_number(found[position_key("realized_profit")]);
  // A realized profit of 0 must be stated: a missing one is an error, because both the unrealized
  // fallback and the entry price build on it.
  if (!realized) return std::unexpected("Fyers realized P&L missing");
  const auto unrealized = unrealized_fallback(found[position_key("unrealized_profit")],
                                              found[position_key("pl")], *realized);
  if (!unrealized) return std::unexpected(unrealized.error());

  const auto buy_qty = static_cast<double>(*buy);
  const auto sell_qty = static_cast<double>(*sell);
  const auto net_qty = static_cast<double>(*net);
  const double buy_amount = buy_qty * buy_avg;
  const double sell_amount = sell_qty * sell_avg;
  // Quantity times price, without the multiplier m. It is negative for a net short position with
  // similar prices on both sides.
  const double net_amount = buy_amount - sell_amount;
  const auto net_avg = finite_number(found[position_key("netAvg")]);
  // When the row has a numeric netAvg, its product with the net quantity takes the place of the
  // amount computed from the two sides.
  const double cost_base = net_avg ? *net_avg * net_qty : net_amount;
  // Adding realized profit back undoes its effect on the remaining cost; dividing by m first
  // brings it to the unit of the amounts. Buy 100 at 50, sell 40 at 55, m 1, realized 200, no
  // netAvg: (200 + 5000 - 2200) / 60 = 50. For a short, sell 100 at 50 and buy 40 at 45: (200 -
  // 3200) / -60 = 50. A net of 0 skips the division.
  const double computed_entry = *net == 0 ? 0.0 : (*realized / m + cost_base) / net_qty;
  const auto avg_price = finite_number(found[position_key("avgPrice")]);
  // A positive avgPrice is preferred to the computed entry, for a closed position too; zero or a
  // negative value counts as not given.
  const double entry_price = avg_price && *avg_price > 0.0 ? *avg_price : computed_entry;
  // Only an open position needs a usable entry price; a closed one may keep 0.
  if (*net != 0 && !(std::isfinite(entry_price) && entry_price > 0.0)) {
    return std::unexpected("Fyers open position cost basis is unavailable");
  }
  // Realized profit is not added back here, so earlier gains lower the price: in the long example
  // above 2800 / 60 is about 46.67, against an entry of 50.
  const double bep = *net == 0 ? 0.0 : net_amount / net_qty;

  // Every member, written by its place in kRowKeys.
  std::array<json, kRowKeys.size()> values = {
      json(std::string(client_id)),
      number_or_null(bep),
      number_or_null(buy_amount),
      number_or_null(buy_avg),
      json(*buy),
      number_or_null(entry_price),
      json(instrument->token),
      json(instrument->exchange),
      fyers_instrument_descriptor(*instrument),
      json(foundation::time::format_rfc3339(clock.now(), foundation::time::Offset::Utc)),
      json(instrument->lot),
      number_or_null(*realized + *unrealized),
      number_or_null(m),
      number_or_null(net_amount),
      json(*net),
      json(fyers_product_name(lib::fyers_json_text(found[position_key("productType")]))),
      number_or_null(*realized),
      number_or_null(sell_amount),
      number_or_null(sell_avg),
      json(*sell),
      json(std::move(symbol)),
      number_or_null(*unrealized)};
  // The shift and subtraction set the low 22 bits, one per key, so values that are null are
  // written as null members and not dropped.
  return foundation::json::write_record_slots(kRowKeys, (std::uint64_t{1} << kRowKeys.size()) - 1,
                                              values);
}

}  // namespace fyers_backend::normalize
