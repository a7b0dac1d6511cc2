// app::automation local API limits: how long the engine waits for the local API and its market
// stream. The defaults are the product's; tests shorten them.
//
// The request limits are the HTTP client's own deadlines (the client's total time-out, and the
// order batch's own per-request one) and the connect limit is the WebSocket handshake's; the
// read limit and the pause run on the engine's injected monotonic clock.
//
// Thread safety: a plain value.
#pragma once

#include <chrono>

#include "foundation/src/runtime/runtime.h"

namespace app::automation {

struct LocalApiLimits {
  foundation::runtime::Duration request = std::chrono::seconds(12);  // every request but the batch
  foundation::runtime::Duration batch = std::chrono::seconds(180);   // the order batch
  foundation::runtime::Duration connect = std::chrono::seconds(3);   // stream: TCP and upgrade
  foundation::runtime::Duration read = std::chrono::seconds(20);     // stream: longest silence
  foundation::runtime::Duration pause = std::chrono::seconds(1);     // between stream attempts
};

}  // namespace app::automation
