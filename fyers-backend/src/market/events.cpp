/*
 * Completes partial socket ticks from the quote cache, writes them back and passes them to broker
 * core for publishing. Each update of a frame runs through one merge callback, which fills the
 * gaps, stores the result and appends a record for the events; a second update of the same token
 * therefore builds on the first. Quotes from option-chain replies take a separate path that
 * publishes nothing and yields to a cached tick.
 */
#include "fyers-backend/src/market/events.h"

#include "broker-core/src/feed/tick_events.h"
#include "fyers-backend/src/state/lookups.h"

#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace fyers_backend::market {

namespace {

using broker_core::market::DepthSide;
using broker_core::market::TickMode;

template <class T>
void take_missing(std::optional<T>& field, const std::optional<T>& cached) {
  // Only an empty optional is missing: a reported 0 stays and is not replaced by the cached value.
  if (!field) field = cached;
}

// A side of an update over the cached side of its token.
void merge_side(DepthSide& side, const DepthSide& cached, bool depth_update) {
  if (side.empty()) {
    side = cached;
  } else if (!depth_update && side.size() == 1 && cached.size() >= 2) {
    // Copied first because assign_generated rewrites this side. With five cached levels and one
    // new one, the result is the new level followed by cached levels 2 to 5.
    const auto best = side[0];
    side.assign_generated(cached.size(), [&](std::size_t i) { return i == 0 ? best : cached[i]; });
  }
}

void merge_cached(Tick& tick, const Tick& cached, bool priced) {
  // Price and trade time are taken as a pair, even if the update has a trade time of its own, so
  // the time stays that of the price shown.
  if (!priced) {
    tick.last_price = cached.last_price;
    tick.last_trade_time = cached.last_trade_time;
  }
  take_missing(tick.oi, cached.oi);
  take_missing(tick.close, cached.close);
  take_missing(tick.volume, cached.volume);
  take_missing(tick.open, cached.open);
  take_missing(tick.high, cached.high);
  take_missing(tick.low, cached.low);
  take_missing(tick.average_price, cached.average_price);
  take_missing(tick.last_quantity, cached.last_quantity);
  take_missing(tick.total_buy, cached.total_buy);
  take_missing(tick.total_sell, cached.total_sell);
  take_missing(tick.exchange_timestamp, cached.exchange_timestamp);
  take_missing(tick.last_trade_time, cached.last_trade_time);
  const bool depth_update = tick.mode == TickMode::Depth;
  merge_side(tick.buy, cached.buy, depth_update);
  merge_side(tick.sell, cached.sell, depth_update);
}

// The per-tick events are reused records, shared by every update of the feed.
broker_core::feed::TickEvents& tick_events() {
  static broker_core::feed::TickEvents events;
  return events;
}

}  // namespace

void fyers_publish_ticks(state::FyersState& state, Tick tick) {
  fyers_publish_ticks(state, std::span<Tick>(&tick, 1));
}

void fyers_publish_ticks(state::FyersState& state, std::span<Tick> ticks) {
  // Must live until publish_frame returns, since each contract.row points into this catalog's
  // rows.
  const std::shared_ptr<const state::FyersCatalog> catalog = state::fyers_catalog_snapshot(state);
  const broker_core::feed::TickSinks sinks{&state.market_events, &state.chart_recorder,
                                           state.clock.get()};
  const auto merge = [&](Tick& tick, std::vector<broker_core::feed::MergedTick>& merged) {
    const auto position = state::fyers_find_position(*catalog, tick.instrument_token);
    if (!position) return;
    const bool priced = tick.last_price > 0;  // false for NaN
    if (const Tick* cached = state.quotes.tick(tick.instrument_token)) {
      // The merge comes before the store below, while `cached` still shows the previous tick.
      merge_cached(tick, *cached, priced);
    }
    if (priced) {
      state.quotes.store_tick(tick);
    } else {
      state.quotes.replace_tick(tick);
    }
    broker_core::feed::MergedTick& out = merged.emplace_back();
    // The tick is given away only after the cache has taken it; from here on the code uses `out`
    // and the position.
    out.tick = std::move(tick);
    if (!priced) {
      out.depth = true;
      return;
    }
    const Instrument& in = catalog->records[*position];
    broker_core::feed::TickContract& contract = out.contract;
    // A catalog built by hand (tests) may lack the Kite-style rows; it then records no chart.
    contract.row = *position < catalog->rows.size() ? &catalog->rows[*position] : nullptr;
    contract.underlying = in.underlying;
    if (in.expiry) contract.expiry = *in.expiry;
    contract.strike = in.strike;
    contract.option = in.option;
    contract.index = in.segment == "IDX_I";
  };
  tick_events().publish_frame(sinks, state.quotes_mu, ticks, merge);
}

void fyers_seed_quote(state::FyersState& state, const Tick& tick) {
  // One hold covers both lookup and write, so a socket tick cannot arrive in between and be
  // overwritten by the chain's price.
  std::lock_guard quotes_lock(state.quotes_mu);
  if (const Tick* cached = state.quotes.tick(tick.instrument_token)) {
    if (!tick.oi) return;
    Tick kept = *cached;
    kept.oi = tick.oi;
    state.quotes.replace_tick(kept);
    return;
  }
  state.quotes.replace_tick(tick);
}

}  // namespace fyers_backend::market
