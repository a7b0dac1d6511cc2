// broker_core::orders send: how the sending of an order mutation failed, in the terms of the
// mutation's outcome (outcome.h).
//
// Thread safety: pure functions.
#pragma once

#include "foundation/src/net/http_client.h"

namespace broker_core::orders {

// True when the HTTP client's failure proves that the request never left this process: it could
// not be sent as it stood, or the connection (or its TLS handshake) failed before anything was
// written. Such a mutation is refused; any other failure may have reached the broker (unknown).
[[nodiscard]] bool mutation_request_never_sent(const foundation::net::HttpError& error);

}  // namespace broker_core::orders
