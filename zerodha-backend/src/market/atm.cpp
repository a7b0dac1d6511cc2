/*
 * Turns one processed tick into ATM strike, synthetic price and straddle events. The list of
 * chains to look at depends on the subscription revision and the market index, so it is remembered
 * under that pair and rebuilt when no list is found for it. For each chain the token concerns, the
 * forward is derived from the quote cache and compared with the pair last published there. The
 * straddle is then priced at the strike just derived, so the comparison must come first. One hold
 * of the market-data mutex covers all chains of a tick.
 */
#include "zerodha-backend/src/market/atm.h"

#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"
#include "zerodha-backend/src/market/charts.h"
#include "zerodha-backend/src/market/derived.h"
#include "zerodha-backend/src/market/index.h"
#include "zerodha-backend/src/market/ticker_session.h"
#include "zerodha-backend/src/module_events/channel.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

namespace zerodha_backend::market {

namespace ftime = foundation::time;
using module_events::publish_event;

namespace {

// Restricts pinned options only; the underlyings of followed chains are taken as they stand.
constexpr std::string_view kSupported[] = {"NIFTY",    "SENSEX",    "BANKEX",
                                           "FINNIFTY", "BANKNIFTY", "MIDCPNIFTY"};

bool is_supported(std::string_view name) {
  return std::find(std::begin(kSupported), std::end(kSupported), name) != std::end(kSupported);
}

// Gathers one key per selection and per accepted pin, then merges equal ones. A followed NIFTY
// chain with a pinned CE and PE of the same expiry and exchange gives three keys but one chain.
TrackedChains build_tracked_chains(const app::SubscriptionSet& subs, const MarketIndex& index) {
  std::vector<std::tuple<std::string, std::string, std::string>> keys;
  for (const auto& s : subs.selections) keys.emplace_back(s.underlying, s.expiry, s.exchange);
  for (const auto& [owner, tokens] : subs.pins) {
    for (auto token : tokens) {
      // A pin is judged by the first master row of its token; a token without a row is passed
      // over.
      const std::uint32_t i = index.first_row_of_token(token);
      if (i == kNoRow) continue;
      const MasterInstrument& r = index.row(i);
      if (!is_supported(r.name) || !r.expiry) continue;
      if (r.instrument_type != "CE" && r.instrument_type != "PE") continue;
      keys.emplace_back(r.name, *r.expiry, r.exchange);
    }
  }
  // std::unique removes adjacent equals only, so the keys must be sorted first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto chains = std::make_shared<std::vector<TrackedChain>>();
  chains->reserve(keys.size());
  for (auto& [u, e, x] : keys) {
    // Looked up before the strings are moved away. The result may be null; such a chain stays in
    // the list and has no forward.
    const LegGroup* group = index.group(u, e);
    chains->push_back(TrackedChain{std::move(u), std::move(e), std::move(x), group});
  }
  return chains;
}

// Whether the token's master row belongs to the chain or is the index of its underlying.
bool concerns(const MarketIndex& index, std::uint32_t token, const TrackedChain& chain) {
  // Several rows can share a token, so all of them are tried until one fits.
  for (std::uint32_t i = index.first_row_of_token(token); i != kNoRow;
       i = index.next_row_of_token(i)) {
    const MasterInstrument& r = index.row(i);
    if (r.name == chain.underlying && r.expiry && *r.expiry == chain.expiry) return true;
    if (index.is_index(i)) {
      const auto u = index.underlying(i);
      if (u && *u == chain.underlying) return true;
    }
  }
  return false;
}

// Takes the first row of the wanted type in the order given, or kNoRow when the strike lacks that
// side.
std::uint32_t first_leg(const MarketIndex& index, const std::vector<std::uint32_t>& rows,
                        std::string_view type) {
  for (auto i : rows) {
    if (index.row(i).instrument_type == type) return i;
  }
  return kNoRow;
}

// Reads the count as milliseconds since the Unix epoch; 0 is 05:30 on 1 January 1970 in India.
std::string ist_time_text(std::int64_t observed_ms) {
  const SystemTime t{std::chrono::milliseconds(observed_ms)};
  return ftime::format_rfc3339(t, ftime::Offset::Ist);
}

}  // namespace

void track_atm_updates(const app::ZerodhaState& state, MarketDataState& market_data,
                       std::uint32_t token, std::int64_t observed_ms) {
  if (!state.chain) return;
  std::shared_lock master(state.instruments->mu);
  const auto index = state.chain->index_for(state.instruments->value);

  TrackedChains chains;
  {
    // Revision and selections are read under one lock, so a list is never remembered under a
    // revision it was not built from.
    std::lock_guard subs(state.subscriptions->mu);
    const auto& set = state.subscriptions->value;
    chains = state.chain->tracked_chains(set.revision, index.get());
    if (!chains) {
      chains = build_tracked_chains(set, *index);
      state.chain->remember_tracked_chains(set.revision, index, chains);
    }
  }
  if (chains->empty()) return;

  std::lock_guard lk(market_data.mu);
  QuoteCache& quotes = market_data.quotes;
  for (const TrackedChain& chain : *chains) {
    if (!concerns(*index, token, chain)) continue;
    std::optional<SyntheticPair> derived;
    if (chain.group) derived = synthetic_forward_of_group(*index, quotes, *chain.group);
    if (!derived) {
      // Forgetting the pair makes the next derivable forward count as changed, so it is published
      // again even if its numbers are the same.
      quotes.erase_published_synthetic(chain.underlying, chain.expiry);
      continue;
    }
    const auto [strike, price] = *derived;
    const auto stored = quotes.published_synthetic(chain.underlying, chain.expiry);
    // Exact comparison; a NaN on either side counts as a change.
    const bool strike_changed = !stored || !(stored->first == strike);
    const bool price_changed = !stored || !(stored->second == price);
    const bool changed = strike_changed || price_changed;
    // The pair is stored whole, while each event depends on its own half. Going from (24500,
    // 24512.5) to (24500, 24513) publishes the price alone.
    if (changed) {
      quotes.set_published_synthetic(chain.underlying, chain.expiry, *derived);
      if (strike_changed) {
        publish_event(state.market_events, "atm_strike_update",
                      {{"atm_strike", foundation::json::finite_or_null(strike)},
                       {"expiry", chain.expiry},
                       {"index", chain.underlying}});
      }
      if (price_changed) {
        publish_event(state.market_events, "synthetic_futures_update",
                      {{"expiry", chain.expiry},
                       {"index", chain.underlying},
                       {"price", foundation::json::finite_or_null(price)}});
      }
    }

    // The group is not null here, because a forward is derived only from a group.
    const auto& legs = chain.group->legs_at(strike);
    const std::uint32_t ce = first_leg(*index, legs, "CE");
    const std::uint32_t pe = first_leg(*index, legs, "PE");
    if (ce == kNoRow || pe == kNoRow) continue;
    const std::uint32_t ce_token = index->row(ce).instrument_token;
    const std::uint32_t pe_token = index->row(pe).instrument_token;
    // A tick of another instrument matters here only if it moved the strike or the price.
    if (token != ce_token && token != pe_token && !changed) continue;
    // Both legs need a usable price; half a straddle is not published. With 120.5 and 98.25 the
    // value is 218.75.
    const auto ce_price = fresh_positive_ltp(quotes, ce_token);
    const auto pe_price = fresh_positive_ltp(quotes, pe_token);
    if (!ce_price || !pe_price) continue;
    const double value = *ce_price + *pe_price;
    // Two finite prices can still overflow to infinity when added.
    if (!std::isfinite(value)) continue;

    nlohmann::json straddle = {{"expiry", chain.expiry},
                               {"strike", foundation::json::finite_or_null(strike)},
                               {"time", ist_time_text(observed_ms)},
                               {"underlying", chain.underlying},
                               {"value", value}};
    // Published before the record below, which takes the object by move and leaves nothing to
    // send.
    publish_event(state.market_events, "atm_straddle_update", straddle);
    record_chart_event(state.chart_recorder,
                       ChartRecord{chain.underlying + ":" + chain.expiry, std::move(straddle),
                                   kChartKindAtm, observed_ms});
  }
}

// Uses the market data held by the state and does nothing when there is none.
void track_atm_updates(const app::ZerodhaState& state, std::uint32_t token,
                       std::int64_t observed_ms) {
  if (!state.market_data) return;
  track_atm_updates(state, *state.market_data, token, observed_ms);
}

}  // namespace zerodha_backend::market
