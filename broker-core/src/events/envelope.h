// broker_core::events: the envelope every stream event travels in, {"data", "event", "ts"}, with
// `ts` the UTC time the envelope was made as RFC 3339 text with the shortest exact fraction and
// the offset +00:00 (2026-03-05T04:07:09.123456700+00:00).
//
// Thread safety: callable from any thread.
#pragma once

#include "foundation/src/runtime/clock.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace broker_core::events {

// The envelope of `data` (moved in unchanged: a caller that still needs it passes a copy) under
// the name `event`, stamped by one reading of the system clock. No error result.
[[nodiscard]] nlohmann::json event_envelope(const std::string& event, nlohmann::json data);

// The same stamped by `clock`.
[[nodiscard]] nlohmann::json event_envelope(const std::string& event, nlohmann::json data,
                                            const foundation::runtime::Clock& clock);

}  // namespace broker_core::events
