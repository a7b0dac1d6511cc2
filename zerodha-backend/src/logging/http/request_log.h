// zerodha_backend::logging::http: one log event per request the Zerodha router handles.
//
// The layer sits between CORS (outside) and the origin guard (inside), so it also records the
// guard's refusals and the router's 404 and 405 answers. It never changes a request or a reply.
// Event: target zerodha_backend::logging::http, "HTTP request completed", with operation="http",
// request_id (a process-wide counter from 1, never reset), method, route (the matched pattern or
// "unmatched") and status. A successful GET (status at most 399) other than the Kite login
// callback is a DEBUG event; every other request is INFO and also carries duration_ms.
//
// Thread safety: requests are logged concurrently; ids may appear out of order in the log.
#pragma once

#include "foundation/src/net/http.h"

#include <cstdint>

namespace zerodha_backend::logging::http {

// The middleware.
foundation::runtime::Task<foundation::net::Response> log_http_request(
    foundation::net::Request request, foundation::net::Handler next);

// The id the next request will get (for tests).
[[nodiscard]] std::uint64_t peek_next_request_id();

}  // namespace zerodha_backend::logging::http
