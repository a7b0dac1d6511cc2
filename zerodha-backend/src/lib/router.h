// zerodha_backend::lib router: the Zerodha back end's local API and the layers around it.
//
// `build_zerodha_router` registers the fixed route table (40 paths, 43 method handlers, in
// table order), gives every handler its own copy of the state, and wraps every route, the 405
// answers and the 404 fallback, from inside to outside, in the local-origin guard, the HTTP
// request log and CORS. A request meets CORS first (which answers preflights itself), then the
// request log, then the guard, then the handler.
//
// The router checks no session token: it is only ever served behind the front door's session
// gate.
//
// Handlers are looked up by name in a `RouteHandlers` set; a route whose service is not built
// into this program answers 501 with {"error": "<service> is not available in this build",
// "error_type": null, "success": false}.
//
// Thread safety: build on one thread; the router's handler may be called from any number of
// tasks at once.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/net/router.h"
#include "zerodha-backend/src/app/state.h"

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerodha_backend::lib {

// A route handler: the state and the request (path parameters already bound) -> the reply.
using StateHandler = std::function<foundation::runtime::Task<foundation::net::Response>(
    app::ZerodhaState, foundation::net::Request)>;

// One row of the route table.
struct RouteSpec {
  std::string_view method;
  std::string_view path;
  std::string_view handler;  // the handler's name, the key in RouteHandlers
  std::string_view service;  // names the service in the 501 reply while it is not built
};

// The route table in registration order.
[[nodiscard]] std::span<const RouteSpec> zerodha_route_table();

// Handlers by name. Names must be those of the route table.
class RouteHandlers {
 public:
  RouteHandlers& set(std::string_view name, StateHandler handler);
  // The handler of `name`, or nullptr when none is set.
  [[nodiscard]] const StateHandler* find(std::string_view name) const;

 private:
  std::map<std::string, StateHandler, std::less<>> handlers_;
};

// The handlers of the services built into this program.
[[nodiscard]] RouteHandlers default_route_handlers();

// The router over `state` with `handlers` (default_route_handlers() when not given).
[[nodiscard]] foundation::net::Router build_zerodha_router(app::ZerodhaState state);
[[nodiscard]] foundation::net::Router build_zerodha_router(app::ZerodhaState state,
                                                           const RouteHandlers& handlers);

// The origins the guard and CORS accept: the two development origins on port 3001, the desktop
// web view's three, derived from the window shell's scheme, and then the pages' origins the
// shell has set (platform::set_served_page_origins; the browser shell's own address).
[[nodiscard]] std::vector<std::string> allowed_local_origins();

// The guard's decision for one request: true when its Origin, Sec-Fetch-Site and Host fields
// pass the three checks.
[[nodiscard]] bool is_local_request(const foundation::net::Request& request);

// The guard as a layer: passes a local request on, refuses any other with 403
// {"error":"Local terminal origin required","success":false} without calling the handler.
foundation::runtime::Task<foundation::net::Response> require_local_origin(
    foundation::net::Request request, foundation::net::Handler next);

// The reply of a service this build lacks: 501 {"error":"<service> is not available in this
// build","error_type":null,"success":false}.
[[nodiscard]] foundation::net::Response service_unavailable_response(std::string_view service);

// GET /health: 200 {"success":true}.
foundation::runtime::Task<foundation::net::Response> zerodha_health_handler(
    app::ZerodhaState state, foundation::net::Request request);
// GET /api/capabilities: 200 {"automation":true,"charts":true,"order_execution":true,
// "updates_enabled":false}.
foundation::runtime::Task<foundation::net::Response> zerodha_capabilities_handler(
    app::ZerodhaState state, foundation::net::Request request);

}  // namespace zerodha_backend::lib
