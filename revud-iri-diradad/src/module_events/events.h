// revud_iri_diradad::module_events: the records the Kotak back end's producers publish, and the
// two module channels that carry them to the relays.
//
// A `KotakEvent` is an event name, the UTC time the record was made (RFC 3339, the shortest of
// 0, 3, 6 or 9 fraction digits, "+00:00") and a JSON payload. Producers make one with
// `kotak_event_message` and send it on `market_events` or `trading_events`, broadcast channels
// of 256 slots each; a send while nobody subscribes is lost without notice. The relays
// (hub.h) and each connection of the back end's own WebSocket server subscribe.
//
// Records travel as shared immutable values, so a receiver's copy is one reference count.
//
// Thread safety: channel senders may be copied into any task and used from any thread.
#pragma once

#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/clock.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace revud_iri_diradad::module_events {

struct KotakEvent {
  KotakEvent() = default;
  KotakEvent(std::string e, std::string t, nlohmann::json d)
      : event(std::move(e)), ts(std::move(t)), data(std::move(d)) {}
  std::string event;
  std::string ts;
  nlohmann::json data;
};

using KotakEventPtr = std::shared_ptr<const KotakEvent>;
using ModuleChannel = foundation::runtime::broadcast::Sender<KotakEventPtr>;
using ModuleReceiver = foundation::runtime::broadcast::Receiver<KotakEventPtr>;

inline constexpr std::size_t kModuleChannelCapacity = 256;

// A new module channel of 256 slots with no subscriber.
[[nodiscard]] ModuleChannel new_kotak_module_channel();

// The record of (`event`, `data`) stamped with the time `clock` reads now.
[[nodiscard]] KotakEventPtr kotak_event_message(
    std::string_view event, nlohmann::json data,
    const foundation::runtime::Clock& clock = *foundation::runtime::system_clock());

// The record as {"data", "event", "ts"}, its members unchanged. Never fails: our JSON writer
// represents every value (text that is not UTF-8 is replaced when written).
[[nodiscard]] nlohmann::json kotak_event_json(const KotakEvent& event);

// The data of "connection_status": {"connected": b, "status": "Connected" | "Disconnected"}.
[[nodiscard]] nlohmann::json kotak_connection_status_data(bool connected);

}  // namespace revud_iri_diradad::module_events
