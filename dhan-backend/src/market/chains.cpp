#include "dhan-backend/src/market/chains.h"

#include "dhan-backend/src/market/events.h"

#include "broker-core/src/charts/charts.h"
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
#include <set>
#include <string>

namespace dhan_backend::market {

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

// One side (CE or PE) of a snapshot row, as the chain's legs of that side leave it in catalog
// order: every leg sets its id and lot, a leg with a cached tick its price, open interest,
// receive time and Greeks too.
struct RowSide {
  bool listed = false;  // a leg of this side was seen: its id and lot are written
  std::uint32_t id = 0;
  std::uint64_t lot = 0;
  bool quoted = false;  // one of them had a tick: its price and the rest are written
  double price = 0;
  std::optional<std::uint32_t> oi;
  std::optional<std::int64_t> received_at;
  std::uint32_t row = 0;  // the catalog row of the quoted leg, whose Greeks the row carries
};

struct RowParts {
  double strike = 0;
  RowSide ce;
  RowSide pe;
};

void put(json::object_t& row, std::string_view name, json value) {
  row.emplace_hint(row.end(), std::string(name), std::move(value));
}

// The row's members in ascending name order, each added at the end of the object.
json chain_row(const RowParts& parts, const std::optional<bm::PricingContext>& context) {
  json out = json::object();
  auto& row = out.get_ref<json::object_t&>();
  const auto side = [&](const RowSide& s, std::string_view greeks, std::string_view id,
                        std::string_view lot, std::string_view oi, std::string_view price,
                        std::string_view received_at) {
    if (s.quoted) {
      const auto g = context ? bm::option_leg_greeks(*context, s.row) : std::nullopt;
      put(row, greeks, g ? broker_core::payoff::greeks_to_json(*g) : json());
    }
    put(row, id, s.listed ? json(s.id) : json());
    if (s.listed) put(row, lot, s.lot);
    if (s.quoted) put(row, oi, s.oi ? json(*s.oi) : json());
    put(row, price, s.quoted ? finite_or_null(s.price) : json());
    if (s.quoted) put(row, received_at, s.received_at ? json(*s.received_at) : json());
  };
  side(parts.ce, "ce_greeks", "ce_id", "ce_lot", "ce_oi", "ce_price", "ce_received_at");
  side(parts.pe, "pe_greeks", "pe_id", "pe_lot", "pe_oi", "pe_price", "pe_received_at");
  const bool both = parts.ce.quoted && parts.pe.quoted && std::isfinite(parts.ce.price) &&
                    std::isfinite(parts.pe.price);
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

json dhan_chain_snapshot(const json& chain, const lib::DhanInstalledCatalog& installed,
                         const bm::QuoteCache& quotes, foundation::runtime::SystemTime now) {
  const std::string_view underlying = text_of(chain, "underlying");
  const std::string_view expiry = text_of(chain, "expiry");
  const bm::MarketIndex& market = installed.market;
  const std::optional<bm::PricingContext> context =
      bm::underlying_pricing_context(market, quotes, underlying, expiry, kChainRiskFreeRate, now);

  // The chain's contracts with a strike, in catalog order: the group of (underlying, expiry)
  // holds exactly the CE and PE rows with a strike, arranged by strike.
  std::vector<std::uint32_t> legs;
  if (const bm::LegGroup* group =
          market.group(underlying, std::optional<std::string_view>(expiry))) {
    for (const auto& [strike, rows] : group->legs)
      legs.insert(legs.end(), rows.begin(), rows.end());
  }
  std::ranges::sort(legs);

  std::map<std::int64_t, RowParts> rows;
  for (const std::uint32_t i : legs) {
    const catalog::Instrument& in = installed.instruments[i];
    if (!in.strike || !is_option_contract(in.option)) continue;
    auto [it, inserted] = rows.try_emplace(chain_strike_key(*in.strike));
    if (inserted) it->second.strike = *in.strike;
    RowSide& side = in.option == "CE" ? it->second.ce : it->second.pe;
    side.listed = true;
    side.id = in.token;
    side.lot = static_cast<std::uint64_t>(std::max<std::int64_t>(in.lot, 0));
    const bm::Tick* tick = quotes.tick(in.token);
    if (!tick) continue;
    side.quoted = true;
    side.price = tick->last_price;
    side.oi = tick->oi;
    const auto received = quotes.received_at(in.token);
    side.received_at = received
                           ? std::optional<std::int64_t>(foundation::time::unix_millis(*received))
                           : std::nullopt;
    side.row = i;
  }

  json list = json::array();
  list.get_ref<json::array_t&>().reserve(rows.size());
  for (const auto& [key, parts] : rows) list.push_back(chain_row(parts, context));
  const auto forward = bm::synthetic_forward_from_chain(market, quotes, underlying, expiry);
  return json{{"atm_strike", forward ? finite_or_null(forward->first) : json()},
              {"expiry", expiry},
              {"index", underlying},
              {"rows", std::move(list)},
              {"synthetic_futures", forward ? finite_or_null(forward->second) : json()}};
}

std::vector<json> dhan_build_chain_snapshots(const lib::DhanState& state) {
  std::lock_guard catalog_lock(state.catalog_mutex);
  const lib::DhanInstalledCatalog& installed = *state.catalog;
  std::vector<json> chains;
  {
    std::lock_guard subscriptions_lock(state.subscriptions_mutex);
    chains = state.subscriptions;
  }
  std::set<std::uint32_t> pinned;
  {
    std::lock_guard pins_lock(state.pins_mutex);
    for (const auto& [owner, tokens] : state.pins) pinned.insert(tokens.begin(), tokens.end());
  }
  // The pinned records in catalog order, found through the rows of each token.
  std::vector<std::uint32_t> pinned_rows;
  for (const std::uint32_t token : pinned) {
    for (std::uint32_t i = installed.market.first_row_of_token(token); i != bm::kNoRow;
         i = installed.market.next_row_of_token(i)) {
      pinned_rows.push_back(i);
    }
  }
  std::ranges::sort(pinned_rows);
  for (const std::uint32_t i : pinned_rows) {
    const catalog::Instrument& in = installed.instruments[i];
    if (!is_option_contract(in.option) || !in.expiry) continue;
    const bool listed = std::ranges::any_of(chains, [&](const json& chain) {
      const auto u = chain.is_object() ? chain.find("underlying") : chain.end();
      const auto e = chain.is_object() ? chain.find("expiry") : chain.end();
      return chain.is_object() && u != chain.end() && u->is_string() &&
             u->get_ref<const std::string&>() == in.underlying && e != chain.end() &&
             e->is_string() && e->get_ref<const std::string&>() == *in.expiry;
    });
    if (!listed) chains.push_back(json{{"expiry", *in.expiry}, {"underlying", in.underlying}});
  }

  // Under the market lock only the chains' quotes are copied; the rows, the Greeks and the
  // forwards are valued from the copy after it.
  bm::QuoteCache copied(state.clock);
  foundation::runtime::SystemTime now;
  {
    std::lock_guard market_lock(state.market_mutex);
    now = state.clock->now();
    dhan_copy_chain_quotes(chains, installed, state.quotes, copied);
  }
  std::vector<json> snapshots;
  snapshots.reserve(chains.size());
  for (const json& chain : chains) {
    snapshots.push_back(broker_core::events::event_envelope(
        "option_chain_snapshot", dhan_chain_snapshot(chain, installed, copied, now), *state.clock));
  }
  return snapshots;
}

void dhan_copy_chain_quotes(std::span<const json> chains,
                            const lib::DhanInstalledCatalog& installed,
                            const bm::QuoteCache& quotes, bm::QuoteCache& into) {
  const bm::MarketIndex& market = installed.market;
  for (const json& chain : chains) {
    const std::string_view underlying = text_of(chain, "underlying");
    const std::string_view expiry = text_of(chain, "expiry");
    if (const bm::LegGroup* group =
            market.group(underlying, std::optional<std::string_view>(expiry))) {
      bm::copy_chain_quotes(market, quotes, *group, into);
    } else {
      bm::copy_index_quote(market, quotes, underlying, into);
    }
  }
}

void dhan_publish_chain_analytics(const lib::DhanState& state) {
  std::vector<json> snapshots = dhan_build_chain_snapshots(state);
  for (json& envelope : snapshots) {
    json& data = envelope["data"];
    const json index = data["index"];
    const json expiry = data["expiry"];
    const json& atm = data["atm_strike"];
    const json& forward = data["synthetic_futures"];
    if (atm.is_number() && forward.is_number()) {
      lib::dhan_publish_event(state, lib::kMarketChannel, "atm_strike_update",
                              json{{"atm_strike", atm}, {"expiry", expiry}, {"index", index}});
      lib::dhan_publish_event(state, lib::kMarketChannel, "synthetic_futures_update",
                              json{{"expiry", expiry}, {"index", index}, {"price", forward}});
      const double strike = atm.get<double>();
      const auto& rows = data["rows"];
      const auto row = std::ranges::find_if(rows, [&](const json& r) {
        const json& s = r["strike"];
        return s.is_number() && s.get<double>() == strike;
      });
      if (row != rows.end() && (*row)["straddle"].is_number()) {
        const auto now = state.clock->now();
        json straddle{
            {"expiry", expiry},
            {"strike", atm},
            {"time", foundation::time::format_rfc3339(now, foundation::time::Offset::Utc)},
            {"underlying", index},
            {"value", (*row)["straddle"]}};
        broker_core::charts::ChartRecord record;
        record.kind = broker_core::charts::kChartKindAtm;
        record.record_key =
            std::string(index.is_string() ? index.get_ref<const std::string&>() : "") + ":" +
            (expiry.is_string() ? expiry.get_ref<const std::string&>() : "");
        record.ts = foundation::time::unix_millis(now);
        record.payload = straddle;
        lib::dhan_publish_event(state, lib::kMarketChannel, "atm_straddle_update",
                                std::move(straddle));
        broker_core::charts::record_chart_event(state.chart_recorder, std::move(record));
      }
    }
    lib::dhan_publish_event(state, lib::kMarketChannel, "option_chain_snapshot", std::move(data));
  }
}

std::vector<double> chain_strike_filter(const lib::DhanInstalledCatalog& installed,
                                        std::string_view underlying, std::string_view expiry) {
  std::vector<double> strikes;
  for (const catalog::Instrument& in : installed.instruments) {
    if (in.strike && in.underlying == underlying && in.expiry && *in.expiry == expiry) {
      strikes.push_back(*in.strike);
    }
  }
  return strikes;
}

json dhan_index_spots(const lib::DhanInstalledCatalog& installed, const bm::QuoteCache& quotes) {
  json spots = json::object();
  for (const std::uint32_t i : installed.market.index_rows()) {
    const catalog::Instrument& in = installed.instruments[i];
    if (in.segment != "IDX_I") continue;
    if (const bm::Tick* tick = quotes.tick(in.token)) {
      spots[in.underlying] = finite_or_null(tick->last_price);
    }
  }
  return spots;
}

json dhan_describe_chain_selection(const lib::DhanState& state, const json& subscription) {
  const lib::SharedCatalog installed = lib::dhan_catalog_snapshot(state);
  const std::string_view underlying = text_of(subscription, "underlying");
  const auto expiry_it =
      subscription.is_object() ? subscription.find("expiry") : subscription.end();
  const std::optional<std::string_view> expiry =
      expiry_it != subscription.end() && expiry_it->is_string()
          ? std::optional<std::string_view>(expiry_it->get_ref<const std::string&>())
          : std::nullopt;
  // The group of (underlying, expiry) holds every CE and PE record of them, with a strike or not.
  const bm::LegGroup* group = installed->market.group(underlying, expiry);
  if (!group) return nullptr;
  std::uint32_t first = bm::kNoRow;
  for (const auto& [strike, rows] : group->legs) {
    if (!rows.empty()) first = std::min(first, rows.front());
  }
  if (!group->strikeless.empty()) first = std::min(first, group->strikeless.front());
  if (first == bm::kNoRow) return nullptr;
  const catalog::Instrument& in = installed->instruments[first];
  const auto bound = [&](std::string_view key) {
    if (!subscription.is_object()) return json();
    const auto it = subscription.find(key);
    return it == subscription.end() ? json() : *it;
  };
  return json{{"exchange", in.exchange},
              {"expiry", foundation::json::text_or_null(in.expiry)},
              {"lot_size", static_cast<std::uint64_t>(std::max<std::int64_t>(in.lot, 0))},
              {"lower_strike", bound("strike_min")},
              {"master_name", in.underlying},
              {"tick_size", finite_or_null(in.tick)},
              {"underlying", in.underlying},
              {"upper_strike", bound("strike_max")}};
}

json dhan_option_chain_view(const lib::DhanState& state) {
  std::optional<json> first;
  {
    std::lock_guard subscriptions_lock(state.subscriptions_mutex);
    if (!state.subscriptions.empty()) first = state.subscriptions.front();
  }
  json selection = first ? dhan_describe_chain_selection(state, *first) : json();
  json spots;
  {
    std::lock_guard catalog_lock(state.catalog_mutex);
    std::lock_guard market_lock(state.market_mutex);
    spots = dhan_index_spots(*state.catalog, state.quotes);
  }
  std::string expiry_of = "NIFTY";
  if (first && first->is_object()) {
    const auto it = first->find("underlying");
    if (it != first->end() && it->is_string()) expiry_of = it->get<std::string>();
  }
  json underlyings = json::array();
  for (std::string_view name :
       {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX"}) {
    underlyings.push_back(json{{"key", name}, {"label", name}});
  }
  return json{{"expiries", lib::dhan_option_expiries(state, expiry_of)},
              {"selection", std::move(selection)},
              {"spots", std::move(spots)},
              {"success", true},
              {"underlyings", std::move(underlyings)}};
}

}  // namespace dhan_backend::market
