// quennovar_backend::api front router: the one HTTP router the local server serves.
//
// It gives every broker back end the same face: three routes of its own (GET
// /api/capabilities and the two event sockets /ws/market and /ws/trading; another method on
// those paths is answered 405) and, for every other path, the active back end's own router,
// unchanged. Around routes and fallback it puts the request pipeline (pipeline.h) and, outside
// that, the CORS layer, which answers every OPTIONS request itself. The session gate
// (desktop-gateway) is added outside everything by the launcher.
//
// CORS: the desktop web view's three origins and the two development origins on port 3001 are
// echoed in Access-Control-Allow-Origin (any other origin is processed without it); methods
// GET,POST,PUT,DELETE,OPTIONS; request headers content-type,x-halvex-session; one Vary field
// naming origin, access-control-request-method, access-control-request-headers.
//
// Thread safety: the returned handler may be called from any number of tasks at once.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "quennovar-backend/src/adapters/runtime.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quennovar_backend::api {

// Timings of the relay sessions (relay.h); the defaults are the product's.
struct RelayOptions {
  foundation::runtime::Duration heartbeat_period = std::chrono::seconds(10);
  // Every event, heartbeat and pong frame must be written within this.
  foundation::runtime::Duration write_limit = std::chrono::seconds(3);
  // The closing Close frame is waited for at most this long.
  foundation::runtime::Duration close_limit = std::chrono::milliseconds(200);
};

// The state of the front door's own routes; one per running back end.
struct FrontSocketState {
  adapters::EventSender market_events;
  adapters::EventSender trading_events;
  adapters::SnapshotProvider snapshot_provider;
  // Cancelled when the back end stops.
  foundation::runtime::CancellationToken cancel;
  RelayOptions relay;
};

// The state of the request pipeline.
struct FrontApiState {
  foundation::runtime::CancellationToken cancel;
  adapters::BrokerKind kind = adapters::BrokerKind::Zerodha;
};

// The front router over the back end's `broker_router`, not yet gated.
[[nodiscard]] foundation::net::Handler build_front_router(adapters::BrokerKind kind,
                                                          foundation::net::Handler broker_router,
                                                          FrontSocketState sockets);
[[nodiscard]] foundation::net::Handler build_front_router(
    adapters::BrokerKind kind, foundation::net::Handler broker_router,
    adapters::EventSender market_events, adapters::EventSender trading_events,
    adapters::SnapshotProvider snapshot_provider, foundation::runtime::CancellationToken cancel);

// GET /api/capabilities: 200 {"order_execution":true,"automation":true,"charts":true,
// "updates_enabled":false}.
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> capabilities_handler();

// `status` with the JSON body {"success": false, "error": text}.
[[nodiscard]] foundation::net::Response front_error_response(int status, std::string_view text);

// The origins echoed by the CORS layer: the desktop web view's three, the two development
// origins, then the pages' origins the shell has set (platform::set_served_page_origins).
[[nodiscard]] std::vector<std::string> front_allowed_origins();

// The CORS fields of an ordinary (non-preflight) reply to a request with `origin`: for answers
// made before the layers run (the server's body-limit refusals).
void add_front_cors_fields(std::optional<std::string_view> origin, foundation::net::Response& r);

}  // namespace quennovar_backend::api
