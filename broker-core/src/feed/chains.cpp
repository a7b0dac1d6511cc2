#include "broker-core/src/feed/chains.h"

#include "broker-core/src/market/derived.h"
#include "broker-core/src/payoff/pricing.h"
#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace broker_core::feed {

namespace {

namespace bm = broker_core::market;
using foundation::json::finite_or_null;
using nlohmann::json;

// A member read as text: a missing or non-text value is the empty text.
std::string_view text_of(const json& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool is_option_type(std::string_view type) {
  return type == "CE" || type == "PE";
}

json new_chain_row(double strike) {
  return json{{"ce_id", nullptr},    {"ce_price", nullptr}, {"pe_id", nullptr},
              {"pe_price", nullptr}, {"straddle", nullptr}, {"strike", finite_or_null(strike)}};
}

// The keys of one leg ("ce_" or "pe_" and the name), made once.
struct LegKeys {
  std::string id, lot, price, oi, received_at, greeks;
  explicit LegKeys(std::string_view side)
      : id(std::string(side) + "_id"),
        lot(std::string(side) + "_lot"),
        price(std::string(side) + "_price"),
        oi(std::string(side) + "_oi"),
        received_at(std::string(side) + "_received_at"),
        greeks(std::string(side) + "_greeks") {}
};
const LegKeys& leg_keys(std::string_view type) {
  static const LegKeys call("ce");
  static const LegKeys put("pe");
  return type == "CE" ? call : put;
}

}  // namespace

std::int64_t chain_strike_key(double strike) {
  const double scaled = std::round(strike * 100.0);  // halves away from zero
  if (std::isnan(scaled)) return 0;
  if (scaled >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

std::vector<json> chain_selections(const bm::MarketIndex& index, std::vector<json> chains,
                                   const std::set<std::uint32_t>& pinned) {
  // The pinned rows in master order, found through the rows of each token.
  std::vector<std::uint32_t> pinned_rows;
  for (const std::uint32_t token : pinned) {
    for (std::uint32_t i = index.first_row_of_token(token); i != bm::kNoRow;
         i = index.next_row_of_token(i)) {
      pinned_rows.push_back(i);
    }
  }
  std::ranges::sort(pinned_rows);
  for (const std::uint32_t i : pinned_rows) {
    const bm::MasterInstrument& row = index.row(i);
    if (!is_option_type(row.instrument_type) || !row.expiry) continue;
    const bool listed = std::ranges::any_of(chains, [&](const json& chain) {
      if (!chain.is_object()) return false;
      const auto u = chain.find("underlying");
      const auto e = chain.find("expiry");
      return u != chain.end() && u->is_string() && u->get_ref<const std::string&>() == row.name &&
             e != chain.end() && e->is_string() && e->get_ref<const std::string&>() == *row.expiry;
    });
    if (!listed) chains.push_back(json{{"expiry", *row.expiry}, {"underlying", row.name}});
  }
  return chains;
}

ChainValues read_chain_values(const bm::MarketIndex& index, const bm::QuoteCache& quotes,
                              const json& selection, foundation::runtime::SystemTime now,
                              ChainLegQuotes shown) {
  ChainValues values;
  values.underlying = std::string(text_of(selection, "underlying"));
  values.expiry = std::string(text_of(selection, "expiry"));
  const std::string_view underlying = values.underlying;
  const std::string_view expiry = values.expiry;
  const bm::LegGroup* group = index.group(underlying, std::optional<std::string_view>(expiry));
  const std::optional<bm::PricingContext> context =
      bm::underlying_pricing_context(index, quotes, underlying, expiry, kChainRiskFreeRate, now);

  // The chain's contracts with a strike, in master order: the group of (underlying, expiry)
  // holds exactly the CE and PE rows with a strike, arranged by strike.
  if (group) {
    for (const auto& [strike, rows] : group->legs) {
      for (const std::uint32_t i : rows) values.legs.push_back(ChainLegValues{.row = i});
    }
  }
  std::ranges::sort(values.legs, {}, &ChainLegValues::row);
  for (ChainLegValues& leg : values.legs) {
    const bm::MasterInstrument& in = index.row(leg.row);
    const bm::Tick* tick = quotes.tick(in.instrument_token);
    if (!tick) continue;
    if (shown == ChainLegQuotes::PricedTick && !(tick->last_price > 0)) continue;
    leg.quoted = true;
    leg.price = tick->last_price;
    leg.oi = tick->oi;
    if (const auto received = quotes.received_at(in.instrument_token)) {
      leg.received_ms = foundation::time::unix_millis(*received);
    }
    if (context) leg.greeks = bm::option_leg_greeks(*context, leg.row);
  }
  values.forward = bm::synthetic_forward_from_chain(index, quotes, underlying, expiry);
  return values;
}

json chain_snapshot_json(const bm::MarketIndex& index, const ChainValues& values) {
  std::map<std::int64_t, json> rows;
  for (const ChainLegValues& leg : values.legs) {
    const bm::MasterInstrument& in = index.row(leg.row);
    if (!in.strike || !is_option_type(in.instrument_type)) continue;
    auto [it, inserted] = rows.try_emplace(chain_strike_key(*in.strike));
    if (inserted) it->second = new_chain_row(*in.strike);
    json& row = it->second;
    const LegKeys& keys = leg_keys(in.instrument_type);
    row[keys.id] = in.instrument_token;
    row[keys.lot] = in.lot_size;
    if (!leg.quoted) continue;
    row[keys.price] = finite_or_null(leg.price);
    row[keys.oi] = leg.oi ? json(*leg.oi) : json();
    row[keys.received_at] = leg.received_ms ? json(*leg.received_ms) : json();
    row[keys.greeks] = leg.greeks ? broker_core::payoff::greeks_to_json(*leg.greeks) : json();
  }

  json list = json::array();
  for (auto& [key, row] : rows) {
    const json& call = row["ce_price"];
    const json& put = row["pe_price"];
    if (call.is_number() && put.is_number()) {
      row["straddle"] = finite_or_null(call.get<double>() + put.get<double>());
    }
    list.push_back(std::move(row));
  }
  const auto& forward = values.forward;
  return json{{"atm_strike", forward ? finite_or_null(forward->first) : json()},
              {"expiry", values.expiry},
              {"index", values.underlying},
              {"rows", std::move(list)},
              {"synthetic_futures", forward ? finite_or_null(forward->second) : json()}};
}

json chain_snapshot_data(const bm::MarketIndex& index, const bm::QuoteCache& quotes,
                         const json& selection, foundation::runtime::SystemTime now,
                         ChainLegQuotes shown) {
  return chain_snapshot_json(index, read_chain_values(index, quotes, selection, now, shown));
}

void publish_chain_analytics(std::vector<json> snapshots, const events::EventSender& market,
                             const std::shared_ptr<const charts::ChartRecorder>& recorder,
                             const foundation::runtime::Clock& clock) {
  for (json& envelope : snapshots) {
    json& data = envelope["data"];
    const json index = data["index"];
    const json expiry = data["expiry"];
    const json& atm = data["atm_strike"];
    const json& forward = data["synthetic_futures"];
    if (atm.is_number() && forward.is_number()) {
      events::publish_event(market, "atm_strike_update",
                            json{{"atm_strike", atm}, {"expiry", expiry}, {"index", index}}, clock);
      events::publish_event(market, "synthetic_futures_update",
                            json{{"expiry", expiry}, {"index", index}, {"price", forward}}, clock);
      const double strike = atm.get<double>();
      const json& rows = data["rows"];
      const auto row = rows.is_array()
                           ? std::ranges::find_if(rows,
                                                  [&](const json& r) {
                                                    if (!r.is_object()) return false;
                                                    const auto s = r.find("strike");
                                                    return s != r.end() && s->is_number() &&
                                                           s->get<double>() == strike;
                                                  })
                           : rows.end();
      if (row != rows.end() && (*row)["straddle"].is_number()) {
        const auto now = clock.now();
        json straddle{
            {"expiry", expiry},
            {"strike", atm},
            {"time", foundation::time::format_rfc3339(now, foundation::time::Offset::Utc)},
            {"underlying", index},
            {"value", (*row)["straddle"]}};
        charts::ChartRecord record;
        record.kind = charts::kChartKindAtm;
        record.record_key =
            std::string(index.is_string() ? index.get_ref<const std::string&>() : "") + ":" +
            (expiry.is_string() ? expiry.get_ref<const std::string&>() : "");
        record.ts = foundation::time::unix_millis(now);
        record.payload = straddle;
        events::publish_event(market, "atm_straddle_update", std::move(straddle), clock);
        charts::record_chart_event(recorder, std::move(record));
      }
    }
    events::publish_event(market, "option_chain_snapshot", std::move(data), clock);
  }
}

json chain_index_spots(const bm::MarketIndex& index, const bm::QuoteCache& quotes) {
  json spots = json::object();
  for (const std::uint32_t i : index.index_rows()) {
    const bm::MasterInstrument& row = index.row(i);
    if (const bm::Tick* tick = quotes.tick(row.instrument_token)) {
      spots[row.name] = finite_or_null(tick->last_price);
    }
  }
  return spots;
}

json describe_chain_selection(const bm::MarketIndex& index, const json& subscription) {
  const std::string_view underlying = text_of(subscription, "underlying");
  const auto expiry_it =
      subscription.is_object() ? subscription.find("expiry") : subscription.end();
  const std::optional<std::string_view> expiry =
      expiry_it != subscription.end() && expiry_it->is_string()
          ? std::optional<std::string_view>(expiry_it->get_ref<const std::string&>())
          : std::nullopt;
  if (!subscription.is_object() || subscription.find("underlying") == subscription.end() ||
      !subscription.find("underlying")->is_string()) {
    return nullptr;
  }
  // The group of (underlying, expiry) holds every CE and PE row of them, with a strike or not.
  const bm::LegGroup* group = index.group(underlying, expiry);
  if (!group) return nullptr;
  std::uint32_t first = bm::kNoRow;
  for (const auto& [strike, rows] : group->legs) {
    if (!rows.empty()) first = std::min(first, rows.front());
  }
  if (!group->strikeless.empty()) first = std::min(first, group->strikeless.front());
  if (first == bm::kNoRow) return nullptr;
  const bm::MasterInstrument& in = index.row(first);
  const auto bound = [&](std::string_view key) {
    const auto it = subscription.find(key);
    return it == subscription.end() ? json() : *it;
  };
  return json{{"exchange", in.exchange}, {"expiry", foundation::json::text_or_null(in.expiry)},
              {"lot_size", in.lot_size}, {"lower_strike", bound("strike_min")},
              {"master_name", in.name},  {"tick_size", finite_or_null(in.tick_size)},
              {"underlying", in.name},   {"upper_strike", bound("strike_max")}};
}

std::vector<std::string> chain_option_expiries(std::span<const bm::MasterInstrument> rows,
                                               std::string_view underlying,
                                               std::string_view today) {
  std::vector<std::string> expiries;
  for (const bm::MasterInstrument& row : rows) {
    if (row.name != underlying || !is_option_type(row.instrument_type)) continue;
    if (row.expiry && *row.expiry >= today) expiries.push_back(*row.expiry);
  }
  std::ranges::sort(expiries);
  const auto [first, last] = std::ranges::unique(expiries);
  expiries.erase(first, last);
  return expiries;
}

}  // namespace broker_core::feed
