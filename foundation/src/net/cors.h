// foundation/net CORS layer: an exact origin allow-list and preflights answered by the layer.
//
// For every request: when its `Origin` equals one of `allowed_origins` byte for byte, the reply
// carries `Access-Control-Allow-Origin: <that origin>` (a wildcard is never sent); an unlisted or
// missing origin gets no such field and the request is still processed. Every reply that passes
// the layer gets one `Vary` field naming `vary` (when not empty).
//
// Preflights are answered by the layer itself, without calling the next handler: status 200,
// empty body, the allow-origin field (when listed), `Access-Control-Allow-Methods` and
// `Access-Control-Allow-Headers` (the lists joined by ","), and the optional fields below.
// Which OPTIONS requests are preflights is chosen by `preflight`.
//
// Thread safety: the returned middleware is immutable.
#pragma once

#include "foundation/src/net/http.h"

#include <optional>
#include <string>
#include <vector>

namespace foundation::net {

struct CorsOptions {
  std::vector<std::string> allowed_origins;
  std::vector<std::string> allowed_methods;
  std::vector<std::string> allowed_headers;
  std::vector<std::string> expose_headers;  // none when empty
  bool allow_credentials = false;
  std::optional<int> max_age_seconds;
  std::vector<std::string> vary = {"origin", "access-control-request-method",
                                   "access-control-request-headers"};
  enum class Preflight {
    AnyOptions,         // every OPTIONS request, whatever its fields
    WithRequestMethod,  // OPTIONS carrying Access-Control-Request-Method; others pass on
  };
  Preflight preflight = Preflight::AnyOptions;
};

[[nodiscard]] Middleware cors(CorsOptions options);

// The rule by which a loopback server tells its own pages from everything else a browser may
// send it. Origin: a request with an `Origin` field (tab and visible ASCII only) is local when that
// origin is one of `allowed`, byte for byte; without one (or with one of other bytes) it is
// local unless `Sec-Fetch-Site` says cross-site, as from a desktop shell or a program of the
// user's own. Host: a request with a `Host` field is local only when it names localhost,
// 127.0.0.1 or [::1] (a page of another site that a rebinding DNS name points at this port
// sends its own name). Both checks always run.
[[nodiscard]] bool local_origin_allowed(const Request& request,
                                        const std::vector<std::string>& allowed);
[[nodiscard]] bool local_host_allowed(const Request& request);
// True when the request has an `Origin` field that local_origin_allowed reads as one.
[[nodiscard]] bool has_readable_origin(const Request& request);

}  // namespace foundation::net
