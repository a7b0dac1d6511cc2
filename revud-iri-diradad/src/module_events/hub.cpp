/*
 * Supplies the Kotak side of the shared event hub: a stream's snapshot of present state, and the
 * rewriting of a module record before it is relayed. The snapshot reads the application state,
 * while the transform works from the record alone.
 */
#include "revud-iri-diradad/src/module_events/hub.h"

#include "broker-core/src/contracts/names.h"
#include "broker-core/src/contracts/orders.h"
#include "broker-core/src/events/envelope.h"
#include "revud-iri-diradad/src/market/broadcast/snapshot.h"

namespace revud_iri_diradad::module_events {

namespace rt = foundation::runtime;
using broker_core::events::event_envelope;

KotakEventHub new_kotak_event_hub(lib::SharedKotakAppState state) {
  // Each call hands kotak_snapshot its own `state` argument, so the coroutine does not depend on
  // the lambda staying alive.
  return broker_core::events::new_event_hub(
      [state = std::move(state)](std::uint8_t stream) { return kotak_snapshot(state, stream); });
}

rt::Task<std::vector<nlohmann::json>> kotak_snapshot(lib::SharedKotakAppState state,
                                                     std::uint8_t stream) {
  // Any stream value other than Market is answered as the trading stream.
  const bool connected = stream == broker_core::events::Stream::Market
                             ? lib::kotak_market_feed_connected(*state)
                             : lib::kotak_order_feed_connected(*state);
  std::vector<nlohmann::json> out;
  out.push_back(event_envelope("connection_status", kotak_connection_status_data(connected)));
  if (stream == broker_core::events::Stream::Market) {
    if (auto chain = market::broadcast::kotak_chain_snapshot_event(*state->market)) {
      out.push_back(kotak_event_json(*chain));
    }
  }
  co_return out;
}

std::optional<nlohmann::json> kotak_relay_envelope(const KotakEvent& event) {
  if (event.event == "order") {
    auto normalised = broker_core::contracts::normalize_kotak_order_update(event.data);
    if (normalised.is_null()) {
      return event_envelope("resync_required",
                            nlohmann::json{{"reason", "Invalid broker order update"}});
    }
    return kotak_event_json(KotakEvent("order", event.ts, std::move(normalised)));
  }
  // The name changes only on the way out: snapshots leave as "position", while incoming "position"
  // records reach the drop below.
  if (event.event == "position_snapshot") {
    // Null data becomes an object and leaves as {"positions": null}; data that is neither null nor
    // an object is forwarded as it is.
    nlohmann::json data = event.data.is_null() ? nlohmann::json::object() : event.data;
    if (data.is_object()) {
      auto& positions = data["positions"];  // added as null when absent
      if (positions.is_array()) {
        for (auto& row : positions) row = broker_core::contracts::normalize_position_row(row);
      }
    }
    return kotak_event_json(KotakEvent("position", event.ts, std::move(data)));
  }
  if (event.event == "position") return std::nullopt;
  return kotak_event_json(event);
}

}  // namespace revud_iri_diradad::module_events
