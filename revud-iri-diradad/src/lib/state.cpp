/*
 * Hands out position revisions, builds the trading state and reads the two feeds' connected flags.
 * Trading states and position replacements draw on one atomic counter, so a later state in the
 * same process starts above the revisions of an earlier one.
 */
#include "revud-iri-diradad/src/lib/state.h"

namespace revud_iri_diradad::lib {

namespace {

std::atomic<std::uint64_t> g_position_revisions{0};

template <class Client>
bool connected_without_waiting(foundation::runtime::AsyncLocked<Client>& locked) {
  // The guard has to live until the flag is loaded, as it keeps `value` still meanwhile.
  auto guard = locked.mutex.try_lock();
  if (!guard) return false;  // busy in a connect or a shutdown
  return locked.value.connected->load();
}

}  // namespace

std::uint64_t kotak_next_position_revision() {
  // `fetch_add` returns the old value, hence the added 1.
  return g_position_revisions.fetch_add(1) + 1;
}

std::shared_ptr<KotakTradingState> new_kotak_trading_state(kotak::KotakRestClient rest,
                                                           std::shared_ptr<MarketState> market) {
  auto state = std::make_shared<KotakTradingState>();
  state->rest = std::move(rest);
  state->market = std::move(market);
  state->instance = kotak_next_position_revision();
  state->positions.revision.store(state->instance);
  return state;
}

bool kotak_market_feed_connected(const KotakAppState& state) {
  return connected_without_waiting(*state.market_feed);
}

bool kotak_order_feed_connected(const KotakAppState& state) {
  return connected_without_waiting(*state.order_feed);
}

}  // namespace revud_iri_diradad::lib
