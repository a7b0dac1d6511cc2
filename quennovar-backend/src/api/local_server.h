// quennovar_backend::api local server: what the desktop shell's back-end task runs.
//
// `run_local_server` starts the selected broker back end in-process through its adapter, wraps
// the back end's router in the front door (front router, pipeline, CORS) and the session gate,
// opens the login-callback listener when the broker has one (Zerodha always, on 127.0.0.1:3000;
// Fyers on the port of its saved redirect URI), serves until the back-end cancellation token is
// cancelled, and then stops the broker and waits for it. In order on the way out: both listeners
// stop accepting, open requests finish (new ones get 503), the broker is stopped through its
// worker, the callback task is awaited.
//
// The callback listener serves one path (/api/auth/kite/callback or /api/auth/fyers/callback),
// any method, straight to the broker's router with no gate, CORS or pipeline: the browser that
// returns from the broker's login page holds no session token. Any other path there is 404.
//
// Dropping the task before it has finished (application exit) cancels the token and releases
// the broker runtime, which aborts the back end's tasks.
//
// Thread safety: one call per back-end run; everything it starts runs on the caller's runtime.
#pragma once

#include "desktop-gateway/src/session_gate.h"
#include "foundation/src/net/server.h"
#include "quennovar-backend/src/adapters/runtime.h"
#include "quennovar-backend/src/api/front_router.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace quennovar_backend::api {

struct LocalServerOptions {
  // The Kite login-callback port; 3000 in the application (the redirect URL registered at
  // Kite names it). Tests point it elsewhere.
  std::uint16_t kite_callback_port = adapters::kKiteCallbackPort;
  RelayOptions relay;
  // How long requests in flight at the stop may take before their connections are cut.
  foundation::runtime::Duration shutdown_grace = std::chrono::seconds(5);
};

// Runs the front door of one back-end run on `listener` (bound to 127.0.0.1 on the back-end
// port and listening; owned and closed here). Yields success when serving ended through
// `cancel`, or the error text: the adapter's start failure (nothing served, no callback port
// touched), or "<Kite|Fyers> login callback port <port> is occupied. Close the application using
// that port and retry." (the broker is stopped first; the main listener never served).
[[nodiscard]] foundation::runtime::Task<std::expected<void, std::string>> run_local_server(
    foundation::net::Listener listener, std::string session_token,
    std::unique_ptr<adapters::BrokerAdapter> adapter, foundation::runtime::CancellationToken cancel,
    LocalServerOptions options = {});

// "<name> login callback port <port> is occupied. Close the application using that port and
// retry.", the name "Fyers" for Fyers and "Kite" otherwise.
[[nodiscard]] std::string callback_port_occupied_text(adapters::BrokerKind kind,
                                                      std::uint16_t port);

// The main listener's server options. Request bodies are admitted from the head: a request the
// gate would refuse, or any request while stopping, gets that refusal before its body is read;
// an order body over 2 MiB gets 400 "The order request is too large."; others over 2 MiB 413.
[[nodiscard]] foundation::net::ServerOptions front_server_options(
    desktop_gateway::SessionGateState gate, FrontApiState api);

}  // namespace quennovar_backend::api
