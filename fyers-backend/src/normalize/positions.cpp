#include "fyers-backend/src/normalize/positions.h"

#include "foundation/src/json/members.h"
#include "foundation/src/time/time.h"
#include "fyers-backend/src/lib/json_text.h"
#include "fyers-backend/src/normalize/orders.h"

#include <cmath>
#include <optional>

namespace fyers_backend::normalize {

namespace {

using foundation::json::find_member;
using nlohmann::json;

// Member `key` when it is a finite number of any kind; strings are not read.
std::optional<double> finite_number(const json& record, std::string_view key) {
  const json* v = find_member(record, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  return std::isfinite(d) ? std::optional(d) : std::nullopt;
}

double lenient_number(const json& record, std::string_view key) {
  const json* v = find_member(record, key);
  return v != nullptr ? foundation::json::json_finite_number(*v) : 0.0;
}

json number_or_null(double v) {
  return std::isfinite(v) ? json(v) : json(nullptr);
}

}  // namespace

std::expected<double, std::string> fyers_unrealized_fallback(const json& position,
                                                             double realized) {
  if (auto unrealized = finite_number(position, "unrealized_profit")) return *unrealized;
  if (auto total = finite_number(position, "pl")) return *total - realized;
  return std::unexpected("Fyers unrealized P&L missing");
}

std::expected<json, std::string> fyers_normalize_position(const json& position,
                                                          std::string_view client_id,
                                                          const FyersSymbolLookup& symbols,
                                                          const foundation::runtime::Clock& clock) {
  if (!fyers_record_of_account(position, client_id)) {
    return std::unexpected("Fyers position belongs to another account");
  }
  const std::string symbol = lib::fyers_json_text(find_member(position, "symbol"));
  const market::Instrument* instrument = symbols.find(symbol);
  if (instrument == nullptr) {
    return std::unexpected("Fyers position symbol is absent from current catalog");
  }

  const auto buy = fyers_whole_quantity(find_member(position, "buyQty"));
  if (!buy) return std::unexpected(buy.error());
  const auto sell = fyers_whole_quantity(find_member(position, "sellQty"));
  if (!sell) return std::unexpected(sell.error());
  const auto net = fyers_whole_quantity(find_member(position, "netQty"));
  if (!net) return std::unexpected(net.error());
  // Both are checked non-negative first, so buy - sell cannot overflow.
  if (*buy < 0 || *sell < 0 || *buy - *sell != *net) {
    return std::unexpected("Fyers position cumulative quantities do not match net quantity");
  }

  const double base = find_member(position, "qtyMulti_com") != nullptr
                          ? lenient_number(position, "qtyMulti_com")
                          : instrument->multiplier;
  double rate = 1.0;
  const json* cross = find_member(position, "crossCurrency");
  if (cross != nullptr && cross->is_string() && cross->get_ref<const std::string&>() == "Y") {
    const auto ref = finite_number(position, "rbiRefRate");
    if (!ref || !(*ref > 0.0)) return std::unexpected("Fyers currency conversion rate missing");
    rate = *ref;
  }
  const double m = base * rate;
  if (!std::isfinite(m) || !(m > 0.0)) return std::unexpected("Invalid Fyers monetary multiplier");

  const double buy_avg = lenient_number(position, "buyAvg");
  const double sell_avg = lenient_number(position, "sellAvg");
  const auto realized = finite_number(position, "realized_profit");
  if (!realized) return std::unexpected("Fyers realized P&L missing");
  const auto unrealized = fyers_unrealized_fallback(position, *realized);
  if (!unrealized) return std::unexpected(unrealized.error());

  const auto buy_qty = static_cast<double>(*buy);
  const auto sell_qty = static_cast<double>(*sell);
  const auto net_qty = static_cast<double>(*net);
  const double buy_amount = buy_qty * buy_avg;
  const double sell_amount = sell_qty * sell_avg;
  const double net_amount = buy_amount - sell_amount;
  const auto net_avg = finite_number(position, "netAvg");
  const double cost_base = net_avg ? *net_avg * net_qty : net_amount;
  const double computed_entry = *net == 0 ? 0.0 : (*realized / m + cost_base) / net_qty;
  const auto avg_price = finite_number(position, "avgPrice");
  const double entry_price = avg_price && *avg_price > 0.0 ? *avg_price : computed_entry;
  if (*net != 0 && !(std::isfinite(entry_price) && entry_price > 0.0)) {
    return std::unexpected("Fyers open position cost basis is unavailable");
  }
  const double bep = *net == 0 ? 0.0 : net_amount / net_qty;

  json row = json::object();
  row["account_id"] = std::string(client_id);
  row["trading_symbol"] = symbol;
  row["exchange_segment"] = instrument->exchange;
  row["exchange_instrument_id"] = instrument->token;
  row["product_type"] =
      fyers_product_name(lib::fyers_json_text(find_member(position, "productType")));
  row["market_lot"] = instrument->lot;
  row["multiplier"] = number_or_null(m);
  row["buy_qty"] = *buy;
  row["sell_qty"] = *sell;
  row["net_qty"] = *net;
  row["buy_avg"] = number_or_null(buy_avg);
  row["sell_avg"] = number_or_null(sell_avg);
  row["buy_amount"] = number_or_null(buy_amount);
  row["sell_amount"] = number_or_null(sell_amount);
  row["net_amount"] = number_or_null(net_amount);
  row["bep"] = number_or_null(bep);
  row["entry_price"] = number_or_null(entry_price);
  row["realized_mtm"] = number_or_null(*realized);
  row["unrealized_mtm"] = number_or_null(*unrealized);
  row["mtm"] = number_or_null(*realized + *unrealized);
  row["last_updated"] =
      foundation::time::format_rfc3339(clock.now(), foundation::time::Offset::Utc);
  row["instrument"] = fyers_instrument_descriptor(*instrument);
  return row;
}

}  // namespace fyers_backend::normalize
