// revud_iri_diradad::websocket server: the Kotak router's own GET /ws/market and /ws/trading.
//
// Each accepted connection subscribes to a module channel (`market_events` or
// `trading_events`) and runs one broker core fan-out session over it
// (broker-core/src/fanout/session.h). The session sends the greeting {"event": "status", "data":
// {"connected": true, "status": "Connected"}, "ts": now} (it says that the socket is open, not
// that a Kotak feed is), on the market socket the selected chain's snapshot, then a ping
// {"event": "ping", "data": null, "ts": now} once the events waiting at the start are sent and
// every period after (a late ping goes out at once and the following ones keep their schedule),
// and every module event exactly as its producer published it, with its own `ts` (no
// normalising, renaming or dropping, unlike the relays). A connection that falls behind the
// channel loses the overwritten events: DEBUG "websocket receiver lagged" with `skipped`,
// nothing sent. Everything the client sends is ignored until a close or an error; when every
// producer is gone the session sends a close frame.
//
// In the desktop process the front door answers these paths itself, and the router is never
// served on a listener of its own, only behind the front door's session gate.
//
// Thread safety: each connection runs as its own two tasks; connections share only the module
// channels (a subscription each).
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/module_events/events.h"

#include <chrono>
#include <memory>
#include <string_view>

namespace revud_iri_diradad::websocket::server {

inline constexpr std::string_view kLogTarget = "revud_iri_diradad::websocket::server";

// Not an aggregate: GCC 12 copies an aggregate coroutine argument bit by bit.
struct KotakSocketOptions {
  KotakSocketOptions() {}
  foundation::runtime::Duration ping_period = std::chrono::seconds(15);
  // The `ts` of the greeting and the pings.
  std::shared_ptr<const foundation::runtime::Clock> clock = foundation::runtime::system_clock();
};

// The route handlers (GET): the upgrade, then `handle_kotak_socket` over the state's channel. A
// request that is not a valid upgrade gets the WebSocket layer's standard refusal.
[[nodiscard]] foundation::net::Handler kotak_market_socket_handler(lib::SharedKotakAppState state,
                                                                   KotakSocketOptions options = {});
[[nodiscard]] foundation::net::Handler kotak_trading_socket_handler(
    lib::SharedKotakAppState state, KotakSocketOptions options = {});

// One connection until it ends (see the top). `market` is set for the market socket only.
[[nodiscard]] foundation::runtime::Task<void> handle_kotak_socket(
    foundation::net::WebSocket socket, module_events::ModuleChannel channel,
    std::shared_ptr<lib::MarketState> market, KotakSocketOptions options);

}  // namespace revud_iri_diradad::websocket::server
