#include "dhan-backend/src/market/payoff.h"

#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace dhan_backend::market {

namespace bm = broker_core::market;
namespace model = broker_core::payoff;
using foundation::json::find_member;
using foundation::json::integer_value;
using foundation::json::json_finite_number;
using nlohmann::json;

namespace {

bool is_option(const catalog::Instrument& instrument) {
  return instrument.option == "CE" || instrument.option == "PE";
}

bool is_future(const catalog::Instrument& instrument) {
  return instrument.kind.starts_with("FUT") || instrument.option == "FUT";
}

model::LegKind leg_kind(const catalog::Instrument& instrument) {
  if (is_future(instrument)) return model::LegKind::Fut;
  return instrument.option == "PE" ? model::LegKind::Pe : model::LegKind::Ce;
}

// The first record whose token is the row's `exchange_instrument_id` (a non-negative JSON
// integer); nullptr when the id is missing, of another kind, or not in the catalog.
const catalog::Instrument* row_instrument(const lib::DhanInstalledCatalog& installed,
                                          const json& row) {
  const json* id = find_member(row, "exchange_instrument_id");
  if (id == nullptr) return nullptr;
  const auto value = integer_value(*id);
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  const std::uint32_t at = installed.market.first_row_of_token(static_cast<std::uint32_t>(*value));
  return at == bm::kNoRow ? nullptr : &installed.instruments[at];
}

// The quantity of a row the catalog cannot describe, to tell an open row from a closed one: a
// number, or a text read as a decimal; none for anything else.
std::optional<double> loose_quantity(const json* net) {
  if (net == nullptr) return std::nullopt;
  if (net->is_number()) return net->get<double>();
  if (!net->is_string()) return std::nullopt;
  const std::string& text = net->get_ref<const std::string&>();
  // json_finite_number reads 0 for an unreadable text; "0" and a failed read are told apart.
  const double value = json_finite_number(*net);
  if (value != 0.0) return value;
  if (text.empty() || text.find_first_not_of("+-0.eE") != std::string::npos) return std::nullopt;
  return 0.0;
}

double finite_member(const json& row, std::string_view key) {
  const json* value = find_member(row, key);
  return value == nullptr ? 0.0 : json_finite_number(*value);
}

// A cumulative quantity truncated to a whole number, kept within range.
std::int64_t whole_member(const json& row, std::string_view key) {
  constexpr double kLimit = 9.0e18;
  return static_cast<std::int64_t>(std::clamp(finite_member(row, key), -kLimit, kLimit));
}

json sorted(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, member] : value.items()) out[key] = sorted(member);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& element : value) out.push_back(sorted(element));
    return out;
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Non-finite numbers are null in every Dhan reply.
  if (value.is_number_float() && std::isfinite(value.get<double>())) return value.get<double>();
  return nullptr;
}

// A curve as the text the writer would give its sorted value ({"pnl", "price"} per point), held
// in the reply as it stands: a curve has a thousand points, and building each as a value of its
// own cost most of a request.
// The keys and separators go in as fixed text, the numbers through the writer's float form.
json curve(const std::vector<model::PayoffPoint>& points) {
  using foundation::json::write_float_to;
  std::string text;
  text.reserve(points.size() * 48 + 2);
  text += '[';
  for (std::size_t i = 0; i < points.size(); ++i) {
    text += i == 0 ? R"({"pnl":)" : R"(,{"pnl":)";
    write_float_to(text, points[i].pnl);
    text += R"(,"price":)";
    write_float_to(text, points[i].price);
    text += '}';
  }
  text += ']';
  return foundation::json::embed_record_text(text);
}

}  // namespace

std::vector<model::ForwardQuote> fresh_option_quotes(const lib::DhanInstalledCatalog& installed,
                                                     const bm::QuoteCache& quotes,
                                                     std::string_view underlying,
                                                     const std::optional<std::string>& expiry) {
  std::vector<model::ForwardQuote> out;
  const bm::LegGroup* group = installed.market.group(
      underlying, expiry ? std::optional<std::string_view>(*expiry) : std::nullopt);
  if (group == nullptr) return out;
  // The group holds every CE and PE record with a strike of (underlying, expiry), by strike;
  // sorted back into catalog order.
  std::vector<std::uint32_t> rows;
  for (const auto& [strike, at] : group->legs) rows.insert(rows.end(), at.begin(), at.end());
  std::ranges::sort(rows);
  for (const std::uint32_t i : rows) {
    const catalog::Instrument& record = installed.instruments[i];
    if (!record.strike || !is_option(record) || record.underlying != underlying ||
        record.expiry != expiry) {
      continue;
    }
    const bm::Tick* tick = quotes.tick(record.token);
    if (tick == nullptr || !quotes.is_quote_fresh(record.token)) continue;
    out.push_back({*record.strike, tick->last_price,
                   record.option == "CE" ? model::QuoteKind::Call : model::QuoteKind::Put});
  }
  return out;
}

json payoff_response_json(const model::PayoffResult& result) {
  // Everything but the curves through broker core's writer, the curves as written text.
  model::PayoffResult head;
  head.success = result.success;
  head.underlying = result.underlying;
  head.expiry = result.expiry;
  head.spot = result.spot;
  head.range = result.range;
  head.legs = result.legs;
  head.greeks = result.greeks;
  head.booked_pnl = result.booked_pnl;
  head.warnings = result.warnings;
  json out = sorted(model::payoff_response_to_json(head));
  out["expiry_payoff"] = curve(result.expiry_payoff);
  out["today_payoff"] = curve(result.today_payoff);
  return out;
}

std::expected<json, std::string> dhan_compute_payoff(const lib::DhanState& state,
                                                     std::string_view underlying,
                                                     std::optional<std::string> expiry) {
  model::PayoffRequest request;
  request.underlying = std::string(underlying);
  request.intervals = kDhanPayoffIntervals;
  {
    std::lock_guard trading_lock(state.trading_mutex);
    if (!state.book.synced) return std::unexpected(std::string(kPayoffNotSyncedText));
    const json& positions = *state.book.positions;
    std::lock_guard catalog_lock(state.catalog_mutex);
    const lib::DhanInstalledCatalog& installed = *state.catalog;
    std::lock_guard market_lock(state.market_mutex);
    const bm::QuoteCache& quotes = state.quotes;

    if (!expiry) {
      for (const auto& row : positions) {
        const catalog::Instrument* instrument = row_instrument(installed, row);
        if (instrument == nullptr || instrument->underlying != underlying || !instrument->expiry) {
          continue;
        }
        if (!expiry || *instrument->expiry < *expiry) expiry = instrument->expiry;
      }
    }
    request.expiry = expiry;

    for (const std::uint32_t i : installed.market.index_rows()) {
      const catalog::Instrument& record = installed.instruments[i];
      if (record.segment != "IDX_I" || record.underlying != underlying) continue;
      if (const bm::Tick* tick = quotes.tick(record.token)) request.spot = tick->last_price;
      request.quotes_stale = !quotes.is_quote_fresh(record.token);
      break;
    }
    if (request.spot) {
      request.model_underlying = model::synthetic_forward(
          *request.spot, fresh_option_quotes(installed, quotes, underlying, expiry));
    }

    for (const auto& row : positions) {
      if (!row.is_object()) continue;
      const json* net = find_member(row, "net_qty");
      const catalog::Instrument* instrument = row_instrument(installed, row);
      if (instrument == nullptr) {
        const auto quantity = loose_quantity(net);
        if (quantity && *quantity != 0.0 && std::isfinite(*quantity)) {
          return std::unexpected(std::string(kPayoffMetadataMissingText));
        }
        continue;
      }
      if (instrument->underlying != underlying || instrument->expiry != expiry ||
          (!is_option(*instrument) && !instrument->kind.starts_with("FUT"))) {
        continue;
      }
      const auto quantity = net == nullptr ? std::nullopt : integer_value(*net);
      if (!quantity) return std::unexpected(std::string(kPayoffQuantityText));

      model::PayoffPosition leg;
      if (const bm::Tick* tick = quotes.tick(instrument->token)) leg.quote = tick->last_price;
      leg.symbol = instrument->symbol;
      leg.exchange = instrument->exchange;
      if (const auto* product = foundation::json::string_member(row, "product_type")) {
        leg.product = *product;
      }
      leg.expiry = instrument->expiry.value_or("");
      leg.strike = instrument->strike.value_or(0.0);
      leg.net_qty = *quantity;
      leg.multiplier = finite_member(row, "multiplier");
      leg.lot_size = instrument->lot;
      const auto booked = model::booked_pnl(
          *quantity, leg.multiplier, whole_member(row, "buy_qty"), whole_member(row, "sell_qty"),
          finite_member(row, "buy_amount"), finite_member(row, "sell_amount"),
          finite_member(row, "entry_price"), finite_member(row, "realized_mtm"));
      leg.avg_price = booked.entry_price;
      leg.booked_pnl = booked.booked;
      leg.quote_stale = !quotes.is_quote_fresh(instrument->token);
      leg.kind = leg_kind(*instrument);
      request.positions.push_back(std::move(leg));
    }
  }
  auto result = model::compute_payoff(std::move(request), state.clock->now());
  if (!result) return std::unexpected(std::move(result.error()));
  return payoff_response_json(*result);
}

}  // namespace dhan_backend::market
