/*
 * Wraps a payload with its event name and a UTC time stamp; the overload without a clock forwards
 * to the other with the system clock, so the envelope is built in one place.
 */
#include "broker-core/src/events/envelope.h"

#include "foundation/src/time/time.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace broker_core::events {

nlohmann::json event_envelope(const std::string& event, nlohmann::json data,
                              const foundation::runtime::Clock& clock) {
  nlohmann::json envelope = nlohmann::json::object();
  envelope["event"] = event;
  envelope["data"] = std::move(data);
  envelope["ts"] = foundation::time::format_rfc3339(clock.now(), foundation::time::Offset::Utc);
  return envelope;
}

nlohmann::json event_envelope(const std::string& event, nlohmann::json data) {
  return event_envelope(event, std::move(data), *foundation::runtime::system_clock());
}

}  // namespace broker_core::events
