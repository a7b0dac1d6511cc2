#include "broker-core/src/feed/chains.h"

#include "broker-core/src/events/envelope.h"
#include "broker-core/src/market/derived.h"
#include "broker-core/src/payoff/pricing.h"
#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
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

// One side (CE or PE) of a snapshot row, as the chain's legs of that side leave it in master
// order: every leg sets its id and lot, a leg whose quote is shown its price, open interest,
// receive time and Greeks too.
struct RowSide {
  std::uint32_t listed = bm::kNoRow;  // the last leg seen: its id and lot are written
  std::uint32_t quoted = bm::kNoRow;  // the last leg whose quote is shown
  double price = 0.0;
  std::optional<std::uint32_t> oi;
  std::optional<std::int64_t> received_ms;
};

struct RowParts {
  double strike = 0.0;
  RowSide ce;
  RowSide pe;
};

void put(json::object_t& row, std::string_view name, json value) {
  row.emplace_hint(row.end(), std::string(name), std::move(value));
}

// The row's members in ascending name order, each added at the end of the object; the Greeks
// are valued once a side, for the leg whose quote the side shows.
json chain_row(const bm::MarketIndex& index, const RowParts& parts,
               const std::optional<bm::PricingContext>& context) {
  json out = json::object();
  auto& row = out.get_ref<json::object_t&>();
  const auto side = [&](const RowSide& s, std::string_view greeks, std::string_view id,
                        std::string_view lot, std::string_view oi, std::string_view price,
                        std::string_view received_at) {
    const bool listed = s.listed != bm::kNoRow;
    const bool quoted = s.quoted != bm::kNoRow;
    if (quoted) {
      const auto g = context ? bm::option_leg_greeks(*context, s.quoted) : std::nullopt;
      put(row, greeks, g ? broker_core::payoff::greeks_to_json(*g) : json());
    }
    put(row, id, listed ? json(index.row(s.listed).instrument_token) : json());
    if (listed) put(row, lot, index.row(s.listed).lot_size);
    if (quoted) put(row, oi, s.oi ? json(*s.oi) : json());
    put(row, price, quoted ? finite_or_null(s.price) : json());
    if (quoted) put(row, received_at, s.received_ms ? json(*s.received_ms) : json());
  };
  side(parts.ce, "ce_greeks", "ce_id", "ce_lot", "ce_oi", "ce_price", "ce_received_at");
  side(parts.pe, "pe_greeks", "pe_id", "pe_lot", "pe_oi", "pe_price", "pe_received_at");
  const bool both = parts.ce.quoted != bm::kNoRow && parts.pe.quoted != bm::kNoRow &&
                    std::isfinite(parts.ce.price) && std::isfinite(parts.pe.price);
  put(row, "straddle", both ? finite_or_null(parts.ce.price + parts.pe.price) : json());
  put(row, "strike", finite_or_null(parts.strike));
  return out;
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

void copy_chain_quotes(const bm::MarketIndex& index, const bm::QuoteCache& quotes,
                       std::span<const json> selections, bm::QuoteCache& into) {
  for (const json& selection : selections) {
    const std::string_view underlying = text_of(selection, "underlying");
    const std::string_view expiry = text_of(selection, "expiry");
    if (const bm::LegGroup* group =
            index.group(underlying, std::optional<std::string_view>(expiry))) {
      bm::copy_chain_quotes(index, quotes, *group, into);
    } else {
      bm::copy_index_quote(index, quotes, underlying, into);
    }
  }
}

json chain_snapshot_data(const bm::MarketIndex& index, const bm::QuoteCache& quotes,
                         const json& selection, foundation::runtime::SystemTime now,
                         ChainLegQuotes shown) {
  const std::string_view underlying = text_of(selection, "underlying");
  const std::string_view expiry = text_of(selection, "expiry");
  const bm::LegGroup* group = index.group(underlying, std::optional<std::string_view>(expiry));
  const std::optional<bm::PricingContext> context =
      bm::underlying_pricing_context(index, quotes, underlying, expiry, kChainRiskFreeRate, now);

  // The chain's contracts with a strike, in master order: the group of (underlying, expiry)
  // holds exactly the CE and PE rows with a strike, arranged by strike.
  std::vector<std::uint32_t> legs;
  if (group) {
    for (const auto& [strike, rows] : group->legs)
      legs.insert(legs.end(), rows.begin(), rows.end());
  }
  std::ranges::sort(legs);
  std::map<std::int64_t, RowParts> rows;
  for (const std::uint32_t i : legs) {
    const bm::MasterInstrument& in = index.row(i);
    if (!in.strike || !is_option_type(in.instrument_type)) continue;
    auto [it, inserted] = rows.try_emplace(chain_strike_key(*in.strike));
    if (inserted) it->second.strike = *in.strike;
    RowSide& side = in.instrument_type == "CE" ? it->second.ce : it->second.pe;
    side.listed = i;
    const bm::Tick* tick = quotes.tick(in.instrument_token);
    if (!tick) continue;
    if (shown == ChainLegQuotes::PricedTick && !(tick->last_price > 0)) continue;
    side.quoted = i;
    side.price = tick->last_price;
    side.oi = tick->oi;
    const auto received = quotes.received_at(in.instrument_token);
    side.received_ms = received
                           ? std::optional<std::int64_t>(foundation::time::unix_millis(*received))
                           : std::nullopt;
  }

  json list = json::array();
  list.get_ref<json::array_t&>().reserve(rows.size());
  for (const auto& [key, parts] : rows) list.push_back(chain_row(index, parts, context));
  const auto forward = bm::synthetic_forward_from_chain(index, quotes, underlying, expiry);
  return json{{"atm_strike", forward ? finite_or_null(forward->first) : json()},
              {"expiry", expiry},
              {"index", underlying},
              {"rows", std::move(list)},
              {"synthetic_futures", forward ? finite_or_null(forward->second) : json()}};
}

std::vector<json> chain_snapshot_envelopes(
    const bm::MarketIndex& index, const bm::QuoteCache& quotes, std::mutex& quotes_mutex,
    const std::shared_ptr<const foundation::runtime::Clock>& clock,
    std::span<const json> selections, ChainLegQuotes shown) {
  bm::QuoteCache copied(clock);
  foundation::runtime::SystemTime now;
  {
    std::lock_guard quotes_lock(quotes_mutex);
    now = clock->now();
    copy_chain_quotes(index, quotes, selections, copied);
  }
  std::vector<json> snapshots;
  snapshots.reserve(selections.size());
  for (const json& selection : selections) {
    snapshots.push_back(
        events::event_envelope("option_chain_snapshot",
                               chain_snapshot_data(index, copied, selection, now, shown), *clock));
  }
  return snapshots;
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
