/*
 * Answers the hub's snapshot requests and records feed connects and disconnects. Both sides meet
 * in the shared state: publish_connection_status stores the connected flag and the sync fields,
 * and zerodha_socket_snapshot reads them back, so a snapshot taken after a change shows it. Sync
 * fields and books are read and written under the trading-state lock, while the connected flags
 * stand outside it.
 */
#include "zerodha-backend/src/module_events/hub.h"

#include "broker-core/src/events/envelope.h"
#include "zerodha-backend/src/market/chain_rows.h"
#include "zerodha-backend/src/trading/state.h"

namespace zerodha_backend::module_events {

namespace rt = foundation::runtime;
using broker_core::events::event_envelope;

// The lambda owns a copy of `state`, so the provider doesn't depend on the caller's reference; the
// copy still reaches live data through its pointers.
EventHub new_zerodha_event_hub(const app::ZerodhaState& state) {
  return broker_core::events::new_event_hub(
      [state](std::uint8_t channel) { return zerodha_socket_snapshot(state, channel); });
}

nlohmann::json sync_status_data(const app::TradingState& trading) {
  nlohmann::json error = nullptr;
  if (trading.last_error) error = *trading.last_error;
  // Pairs that all begin with a string make nlohmann build an object here, not an array of arrays.
  return {{"error", std::move(error)},
          {"synced", trading.synced},
          {"synchronizing", trading.synchronizing}};
}

nlohmann::json orders_snapshot_json(const app::ZerodhaState& state,
                                    const app::TradingState& trading) {
  return trading::orders_snapshot_json(state, trading);
}

nlohmann::json positions_snapshot_json(const app::ZerodhaState& state,
                                       const app::TradingState& trading) {
  return trading::positions_snapshot_json(state, trading);
}

rt::Task<std::vector<nlohmann::json>> zerodha_socket_snapshot(app::ZerodhaState state,
                                                              std::uint8_t channel) {
  std::vector<nlohmann::json> out;
  const bool trading_channel = channel != Channel::Market;
  const bool connected =
      trading_channel ? state.trading_connected->load() : state.market_connected->load();
  out.push_back(event_envelope("connection_status", connection_status_data(connected)));
  if (trading_channel) {
    // One lock hold covers both books and the sync status, so they describe the same moment;
    // nothing is awaited while it is held.
    std::lock_guard lk(state.trading->mu);
    const auto& trading = state.trading->value;
    out.push_back(event_envelope("orders_snapshot", orders_snapshot_json(state, trading)));
    out.push_back(event_envelope("position", positions_snapshot_json(state, trading)));
    out.push_back(event_envelope("sync_status", sync_status_data(trading)));
    out.push_back(event_envelope("snapshot_watermark", nlohmann::json::object()));
  }
  if (!trading_channel) {
    for (auto& [name, data] : market::build_option_chain_rows(state)) {
      out.push_back(event_envelope(name, std::move(data)));
    }
  }
  co_return out;
}

void publish_connection_status(const app::ZerodhaState& state, Feed feed, bool connected) {
  auto data = connection_status_data(connected);
  if (feed == Feed::Trading) {
    state.trading_connected->store(connected);
    {
      std::lock_guard lk(state.trading->mu);
      auto& t = state.trading->value;
      // Raised on disconnects as well as connects, so connect, drop, connect adds 3.
      ++t.connection_epoch;
      t.synced = false;
      t.synchronizing = connected;
      if (connected) {
        t.pending_updates.clear();
        t.pending_overflowed = false;
      }
    }
    // Sent after the state is updated and the lock released, so a consumer that reacts by reading
    // the state finds the new values.
    publish_event(state.trading_events, "connection_status", std::move(data));
  } else {
    state.market_connected->store(connected);
    publish_event(state.market_events, "connection_status", std::move(data));
  }
}

}  // namespace zerodha_backend::module_events
