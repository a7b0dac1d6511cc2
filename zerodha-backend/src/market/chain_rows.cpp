/*
 * Builds the market events that describe the current index spots and the followed option chains,
 * and hands such events to the market channel. build_option_chain_rows resolves the instrument
 * index once under its locks, emits the spots, then calls chain_snapshot for each selection.
 * chain_snapshot joins the strike window, the desired tokens and the quote cache into one row per
 * strike, and from those rows derives the straddles and, when there is no synthetic pair, the
 * at-the-money strike.
 */
#include "zerodha-backend/src/market/chain_rows.h"

#include "foundation/src/json/json.h"
#include "zerodha-backend/src/market/derived.h"
#include "zerodha-backend/src/market/pins.h"
#include "zerodha-backend/src/market/ticker_session.h"
#include "zerodha-backend/src/module_events/channel.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace zerodha_backend::market {

namespace payoff = broker_core::payoff;

namespace {

// Drops any fraction of a millisecond: 1.0009 s after the epoch gives 1000.
std::int64_t epoch_ms(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Keeps the strike as a number beside its JSON, because the sort and the at-the-money search need
// to compare it.
struct StrikeRow {
  double strike;
  nlohmann::json row;
};

// Presets both legs to null so that a strike with only a call or only a put still carries these
// members, and the straddle step can read both prices.
nlohmann::json new_row(double strike) {
  nlohmann::json row = nlohmann::json::object();
  row["strike"] = foundation::json::finite_or_null(strike);
  row["ce_id"] = nullptr;
  row["pe_id"] = nullptr;
  row["ce_price"] = nullptr;
  row["pe_price"] = nullptr;
  row["straddle"] = nullptr;
  return row;
}

// Must run with the locks of build_option_chain_rows held: it reads the subscription set and both
// reads and changes the quote cache.
nlohmann::json chain_snapshot(const app::SubscriptionSet& subs, const SubscriptionSelection& s,
                              const MarketIndex& index, QuoteCache& quotes,
                              std::optional<double> rate, SystemTime now) {
  const LegGroup* group = index.group(s.underlying, s.expiry);
  std::optional<SyntheticPair> synthetic;
  if (group) synthetic = synthetic_forward_of_group(index, quotes, *group);
  // When no synthetic pair can be formed now, one published earlier for this chain is dropped
  // before the pricing context is built from the same cache.
  if (!synthetic) quotes.erase_published_synthetic(s.underlying, s.expiry);
  std::optional<PricingContext> context =
      underlying_pricing_context(index, quotes, s.underlying, s.expiry, rate, now);

  std::vector<StrikeRow> rows;
  // Maps a strike to its position in rows rather than to an address, since push_back may move the
  // elements. The positions hold only until the sort below.
  std::map<double, std::size_t> by_strike;
  const auto reference = reference_spot_of(subs, s);
  // Without desired tokens or a reference spot the loop is skipped, and the snapshot still goes
  // out with an empty rows array.
  if (!subs.desired_tokens.empty() && reference) {
    const StrikeWindow w = strike_window(s, *reference);
    const auto& master = index.rows();
    for (std::uint32_t i = 0; i < master.size(); ++i) {
      const MasterInstrument& r = master[i];
      if (!subs.desired_tokens.contains(r.instrument_token)) continue;
      const auto u = index.underlying(i);
      if (!u || *u != s.underlying || !r.expiry || *r.expiry != s.expiry) continue;
      if (r.exchange != s.exchange || !r.strike) continue;
      const double k = *r.strike;
      // Both bounds are inclusive. The negated form also drops a NaN strike, which would break the
      // ordering of by_strike.
      if (!(w.lower <= k && k <= w.upper) || !is_option_type(r.instrument_type)) continue;

      // The first leg found creates the row and the other joins it: a call at 24000 adds the row,
      // then the put at 24000 finds its position and fills the pe members.
      auto [slot, fresh] = by_strike.try_emplace(k, rows.size());
      if (fresh) rows.push_back({k, new_row(k)});
      nlohmann::json& row = rows[slot->second].row;
      const std::string side = r.instrument_type == "CE" ? "ce" : "pe";
      row[side + "_id"] = r.instrument_token;
      std::optional<Greeks> greeks;
      if (context) greeks = option_leg_greeks(*context, i);
      row[side + "_greeks"] = greeks ? payoff::greeks_to_json(*greeks) : nlohmann::json();
      if (const Tick* tick = quotes.tick(r.instrument_token)) {
        auto at = quotes.received_at(r.instrument_token);
        row[side + "_received_at"] = at ? nlohmann::json(epoch_ms(*at)) : nlohmann::json();
        row[side + "_price"] = foundation::json::finite_or_null(tick->last_price);
        row[side + "_oi"] = tick->oi ? nlohmann::json(*tick->oi) : nlohmann::json();
      }
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const StrikeRow& a, const StrikeRow& b) {
    if (std::isnan(a.strike)) return !std::isnan(b.strike);
    return !std::isnan(b.strike) && a.strike < b.strike;
  });
  for (auto& [strike, row] : rows) {
    const auto& ce = row["ce_price"];
    const auto& pe = row["pe_price"];
    // Needs both legs: 120.5 and 98.0 give 218.5, while a leg without a tick or with a non-finite
    // price stays null and so does the straddle.
    if (ce.is_number() && pe.is_number()) {
      row["straddle"] = foundation::json::finite_or_null(ce.get<double>() + pe.get<double>());
    }
  }

  std::optional<double> atm;
  if (synthetic) {
    atm = synthetic->first;
  } else {
    const std::uint32_t index_row = index.index_row(s.underlying);
    const Tick* spot_tick =
        index_row == kNoRow ? nullptr : quotes.tick(index.row(index_row).instrument_token);
    if (spot_tick) {
      const double spot = spot_tick->last_price;
      for (const auto& [strike, row] : rows) {
        if (std::isnan(strike)) continue;
        // The strict comparison over ascending strikes lets the lower one win a tie: with spot
        // 24025, strikes 24000 and 24050 give 24000.
        if (!atm || std::fabs(strike - spot) < std::fabs(*atm - spot)) atm = strike;
      }
    }
  }

  nlohmann::json out_rows = nlohmann::json::array();
  for (auto& r : rows) out_rows.push_back(std::move(r.row));
  nlohmann::json snapshot = nlohmann::json::object();
  snapshot["index"] = s.underlying;
  snapshot["expiry"] = s.expiry;
  snapshot["rows"] = std::move(out_rows);
  snapshot["atm_strike"] = atm ? foundation::json::finite_or_null(*atm) : nlohmann::json();
  snapshot["synthetic_futures"] =
      synthetic ? foundation::json::finite_or_null(synthetic->second) : nlohmann::json();
  return snapshot;
}

}  // namespace

std::vector<ChainEvent> build_option_chain_rows(const app::ZerodhaState& state) {
  std::vector<ChainEvent> out;
  std::shared_lock master(state.instruments->mu);
  std::lock_guard subscriptions(state.subscriptions->mu);
  if (!state.market_data || !state.chain) return out;
  std::lock_guard quotes_lock(state.market_data->mu);
  QuoteCache& quotes = state.market_data->quotes;
  const auto index = state.chain->index_for(state.instruments->value);
  // Read once so that each chain in this list is priced at the same instant.
  const SystemTime now = app::now_of(state);

  for (auto i : index->index_rows()) {
    const MasterInstrument& r = index->row(i);
    const Tick* tick = quotes.tick(r.instrument_token);
    if (!tick) continue;
    const auto u = index->underlying(i);
    out.emplace_back(
        "spot_update",
        nlohmann::json{{"index", u ? nlohmann::json(std::string(*u)) : nlohmann::json()},
                       {"spot", foundation::json::finite_or_null(tick->last_price)}});
  }
  const auto& subs = state.subscriptions->value;
  for (const auto& s : subs.selections) {
    out.emplace_back("option_chain_snapshot",
                     chain_snapshot(subs, s, *index, quotes, state.chain->rate, now));
  }
  return out;
}

void publish_chain_events(const app::ZerodhaState& state, std::vector<ChainEvent> events) {
  for (auto& [name, data] : events) {
    module_events::publish_event(state.market_events, name, std::move(data));
  }
}

}  // namespace zerodha_backend::market
