// revud_iri_diradad::module_events: the names under which the Kotak back end's producers use
// broker core's module events (broker-core/src/events/event.h).
//
// Producers make a record with `kotak_event_message` and send it on `market_events` or
// `trading_events`, the two module channels of the back end (32,768 events each, as every back
// end's); a send while nobody subscribes is lost without notice. The relays (hub.h) and each
// connection of the back end's own WebSocket server subscribe.
//
// Thread safety: channel senders may be copied into any task and used from any thread.
#pragma once

#include "broker-core/src/events/event.h"

#include <cstddef>

namespace revud_iri_diradad::module_events {

using KotakEvent = broker_core::events::Event;
using KotakEventPtr = broker_core::events::EventPtr;
using ModuleChannel = broker_core::events::EventSender;
using ModuleReceiver = broker_core::events::EventReceiver;

inline constexpr std::size_t kModuleChannelCapacity = broker_core::events::kModuleChannelCapacity;

// A new module channel with no subscriber.
[[nodiscard]] inline ModuleChannel new_kotak_module_channel() {
  return broker_core::events::new_module_channel();
}

// The record of (`event`, `data`) stamped with the time `clock` reads now.
[[nodiscard]] inline KotakEventPtr kotak_event_message(
    std::string_view event, nlohmann::json data,
    const foundation::runtime::Clock& clock = *foundation::runtime::system_clock()) {
  return broker_core::events::make_event(event, std::move(data), clock);
}

// The record as {"data", "event", "ts"}, its members unchanged.
[[nodiscard]] inline nlohmann::json kotak_event_json(const KotakEvent& event) {
  return broker_core::events::event_json(event);
}

// The data of "connection_status": {"connected": b, "status": "Connected" | "Disconnected"}.
[[nodiscard]] inline nlohmann::json kotak_connection_status_data(bool connected) {
  return broker_core::events::connection_status_data(connected);
}

}  // namespace revud_iri_diradad::module_events
