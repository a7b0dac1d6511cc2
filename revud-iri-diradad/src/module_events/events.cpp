/*
 * Gives module events their form: opens the broadcast channel, stamps a named payload with the
 * clock's UTC time as RFC 3339 text in a shared immutable record, and builds the JSON of records
 * and connection states.
 */
#include "revud-iri-diradad/src/module_events/events.h"

#include "foundation/src/time/time.h"

namespace revud_iri_diradad::module_events {

namespace rt = foundation::runtime;

ModuleChannel new_kotak_module_channel() {
  // Keeping only the sender drops the pair's other half at once.
  return rt::broadcast::channel<KotakEventPtr>(kModuleChannelCapacity).first;
}

KotakEventPtr kotak_event_message(std::string_view event, nlohmann::json data,
                                  const rt::Clock& clock) {
  return std::make_shared<const KotakEvent>(
      std::string(event),
      foundation::time::format_rfc3339(clock.now(), foundation::time::Offset::Utc),
      std::move(data));
}

nlohmann::json kotak_event_json(const KotakEvent& event) {
  nlohmann::json out = nlohmann::json::object();
  out["data"] = event.data;
  out["event"] = event.event;
  out["ts"] = event.ts;
  return out;
}

nlohmann::json kotak_connection_status_data(bool connected) {
  return {{"connected", connected}, {"status", connected ? "Connected" : "Disconnected"}};
}

}  // namespace revud_iri_diradad::module_events
