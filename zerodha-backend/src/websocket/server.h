// zerodha_backend::websocket server: the back end's own WebSocket routes, GET /ws/market and
// GET /ws/trading.
//
// Each accepted connection runs one broker core fan-out session (broker-core/src/fanout/
// session.h) over the feed's event-hub stream: it tells the client whether the broker feed is
// connected (`connection_status`), sends a snapshot of the feed's current state (trading: the
// order book, the position book and the sync status; market: the market snapshot events), then
// forwards every envelope of the stream, sends a `heartbeat` every 10 s (the first once the
// events waiting at the start are forwarded), and ends on shutdown, on a client close or error,
// on a failed or slow write, or when the client falls behind the stream (`resync_required`, then
// a close frame). The client reconnects for a fresh snapshot; nothing is repaired in place.
//
// Every message is one text frame holding one envelope written with its members in the order
// `event`, `data`, `ts`; a forwarded envelope keeps the `ts` it was published with, and its text
// is written once and shared by every session of the feed. Every write is limited to 5 s, and
// the session's own writes end early when the back end's token is cancelled. Pings are answered
// by the WebSocket layer itself with a pong carrying the same payload, as they are read.
//
// The receiver of the hub stream is subscribed before anything is sent, so no event published
// after the session starts is missed; a trading session empties it under the trading-state lock
// while it builds the snapshot, so the events the snapshot already covers are not sent again.
//
// In the desktop application the front door serves these two paths itself; these routes answer
// only when the router is served on its own. Like every route of the router they are reached
// only behind the front door's session gate and the local-origin guard.
//
// Thread safety: each session runs as its own task; sessions share the hub streams (a receiver
// each), the connected flags and, while a trading snapshot is built, the trading-state lock.
#pragma once

#include "broker-core/src/fanout/session.h"
#include "foundation/src/net/frame_texts.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/kite/clock.h"
#include "zerodha-backend/src/lib/router.h"
#include "zerodha-backend/src/module_events/hub.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerodha_backend::websocket {

inline constexpr std::string_view kServerTarget = "zerodha_backend::websocket::server";
inline constexpr std::string_view kResyncReason =
    "Client fell behind; reconnect for a fresh snapshot";

enum class SocketFeed { Market, Trading };

// (event name, data) pairs describing the current market state, in the order they are sent.
using MarketSnapshotEvents = std::vector<std::pair<std::string, nlohmann::json>>;
using MarketSnapshotSource =
    std::function<foundation::runtime::Task<MarketSnapshotEvents>(app::ZerodhaState)>;

struct SocketServerOptions {
  std::chrono::seconds heartbeat_period{10};
  foundation::runtime::Duration write_limit = std::chrono::seconds(5);
  foundation::runtime::Duration close_limit = std::chrono::milliseconds(200);
  // The heartbeat's time; the steady clock when null.
  std::shared_ptr<const kite::MonotonicClock> clock;
};

// What the sessions need besides the shared state: the event hub's two streams and the source of
// the market snapshot (none: the market snapshot is empty).
struct SocketServerContext {
  module_events::EnvelopeSender market;
  module_events::EnvelopeSender trading;
  MarketSnapshotSource market_snapshot;
  SocketServerOptions options;
  // The texts of the feed's recent envelopes, shared by its sessions so that each envelope is
  // written once however many clients receive it (set by the route handlers; none: each session
  // keeps its own).
  std::shared_ptr<foundation::net::SharedFrameTexts<nlohmann::json>> frame_texts;
};

// How a session ended (written as the `reason` of the disconnect log line).
using SessionEnd = broker_core::fanout::SessionEnd;
[[nodiscard]] std::string_view session_end_text(SessionEnd end);

// Runs one client session until it ends; yields why it ended. Logs INFO "Frontend socket
// connected" at the start and "Frontend socket disconnected" (with `reason` and
// `broker_connected`) at the end, once per session.
foundation::runtime::Task<SessionEnd> serve_zerodha_socket_client(foundation::net::WebSocket socket,
                                                                  app::ZerodhaState state,
                                                                  SocketFeed feed,
                                                                  SocketServerContext context);

// An envelope ({data, event, ts} or any object holding those members) as compact JSON text with
// its members in the order event, data, ts, each written by foundation/json's writer. Never
// fails: text that is not UTF-8 is replaced.
[[nodiscard]] std::string write_event_envelope_json(const nlohmann::json& envelope);

// The two route handlers over `context`.
[[nodiscard]] lib::StateHandler zerodha_market_socket_handler(SocketServerContext context);
[[nodiscard]] lib::StateHandler zerodha_trading_socket_handler(SocketServerContext context);
// Sets both under their route-table names.
void add_socket_handlers(lib::RouteHandlers& handlers, const SocketServerContext& context);

}  // namespace zerodha_backend::websocket
