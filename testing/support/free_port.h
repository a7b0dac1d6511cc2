// A loopback port nothing listens on right now (bound, read and closed again; 0 when none could
// be bound), for the tests that must name a port before the server that takes it starts.
#pragma once

#include "foundation/src/net/server.h"
#include "foundation/src/runtime/runtime.h"

#include <cstdint>

namespace testing_support {

inline std::uint16_t free_port(foundation::runtime::Executor ex) {
  auto l = foundation::net::Listener::bind(ex, "127.0.0.1", 0);
  const auto port = l ? l->port() : 0;
  if (l) l->close();
  return port;
}

}  // namespace testing_support
