// broker_core::orders send: the one way every back end sends an order mutation (a place, a
// modify or a cancel) to its broker, and how a send that got no answer reads.
//
// A mutation is sent once: on a kept-alive connection of the back end's HTTP client pool (no
// connect on the order's path), marked `send_at_most_once`, so the HTTP library never writes it
// a second time, not even when a pooled connection turns out dead under it; and never retried
// here. A send that failed before one byte of the request was written (the connection, its TLS
// handshake or the request itself refused before sending) placed nothing: the mutation is
// refused. Any other failure may have reached the broker: its outcome is unknown. An answer, any
// status, is the back end's to read with its broker's rules (a 5xx or a reply it cannot read is
// an unknown outcome there too).
//
// Thread safety: a coroutine owning its arguments and a pure function; any number may run at
// once on any threads.
#pragma once

#include "broker-core/src/orders/outcome.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/runtime/runtime.h"

#include <expected>

namespace broker_core::orders {

// True when the HTTP client's failure proves that the request never left this process: not one
// byte of it was written. Such a mutation is refused; any other failure may have reached the
// broker (unknown).
[[nodiscard]] bool mutation_request_never_sent(const foundation::net::HttpError& error);

// A send that got no answer: the HTTP client's error, and Refused (nothing was written) or
// Unknown (the broker may have the request).
struct MutationSendFailure {
  foundation::net::HttpError error;
  MutationState state = MutationState::Unknown;
};

// Sends `request` once (see the top) and yields the answer or the failure. A plain coroutine that
// owns what it is given: the caller runs it in a task of its own (the back end's), so that a
// mutation once handed to it runs to its end and its outcome is known whatever happens to the
// caller.
[[nodiscard]] foundation::runtime::Task<
    std::expected<foundation::net::HttpResponse, MutationSendFailure>>
send_mutation_once(foundation::net::HttpClient client, foundation::net::HttpRequest request);

}  // namespace broker_core::orders
