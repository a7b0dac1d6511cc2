// foundation/net router: method + path-pattern dispatch over `Handler`s.
//
// Patterns are absolute paths split at '/'. A segment `:name` matches one non-empty segment and
// binds it (percent-decoded) as path parameter `name`; a final segment `*name` matches the rest
// of the path (one or more characters, slashes included). When several patterns match, the one
// that is more specific at the first differing segment wins: a literal before a parameter, a
// parameter before a wildcard. Paths are compared as received (not decoded).
//
// Dispatch: the matched pattern is recorded in `Request::matched_route` and the parameters in
// `Request::params` before the route's layers run, so a logging layer can name the route. A
// known path with an unregistered method is answered 405 with an `Allow` field and an empty
// body; HEAD falls back to GET when no HEAD handler is registered. A path that matches no
// pattern goes to the fallback, which by default answers 404 with an empty body.
//
// Layers: `layer(m)` wraps every route registered so far, their 405 answers and the fallback;
// routes added afterwards are not wrapped. A request therefore meets the last layer added first.
//
// Registration mistakes (a malformed pattern, the same method twice on one pattern, two patterns
// that differ only in parameter names) are recorded in `errors()`; the first registration wins.
//
// Thread safety: build a Router on one thread; the Handler from `handler()` is immutable and may
// be called from any number of tasks at once. The handler keeps the routes alive.
#pragma once

#include "foundation/src/net/http.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::net {

class Router {
 public:
  Router();

  // Registers `handler` for `method` (exact, case-sensitive) on `pattern`.
  Router& route(std::string_view method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
  Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
  Router& patch(std::string_view pattern, Handler h) {
    return route("PATCH", pattern, std::move(h));
  }
  Router& del(std::string_view pattern, Handler h) {
    return route("DELETE", pattern, std::move(h));
  }
  // Registers `handler` for every method on `pattern` (explicit methods take precedence).
  Router& any(std::string_view pattern, Handler handler);

  // The handler for paths that match no route (replaces the default 404).
  Router& fallback(Handler handler);

  // Wraps every route registered so far and the fallback in `m` (see above).
  Router& layer(Middleware m);

  // Adds the routes of `other` (and its fallback, when this router has only the default one).
  Router& merge(Router other);
  // Adds the routes of `other` under `prefix` ("/api" + "/x" = "/api/x"; "/" becomes the
  // prefix itself). A fallback of `other` answers unmatched paths below the prefix.
  Router& nest(std::string_view prefix, Router other);

  // Problems found while registering, in order; empty when the table is sound.
  [[nodiscard]] const std::vector<std::string>& errors() const;

  // The dispatching handler over the routes registered so far.
  [[nodiscard]] Handler handler() const;

  struct Table;

 private:
  std::shared_ptr<Table> t_;
};

}  // namespace foundation::net
