// quennovar_backend::api relay: the front door's two event sockets, /ws/market (channel 0) and
// /ws/trading (channel 1).
//
// Each accepted connection runs one broker core fan-out session (broker-core/src/fanout/
// session.h). It subscribes to the channel's stream first, then asks the back end for the
// channel's snapshot (giving way to the back end's stop), takes the time of the snapshot's
// `snapshot_watermark` envelope as its watermark, sends the rest of the snapshot, and then
// forwards live events, one text frame per envelope. Trading events ("order", "position",
// "sync_status", "orders_snapshot") not later than the watermark were already in the snapshot
// and are dropped. A `heartbeat` goes out once the events waiting at the start are forwarded and
// every period after; a client that falls further behind than the stream keeps gets one
// `resync_required` and is closed, as is every client after a forwarded `resync_required`.
// Client pings are answered by the socket itself; every frame write is bounded (3 s) and the
// closing Close frame is waited for at most 200 ms. Nothing is logged; failures only end the
// session.
//
// Thread safety: sessions share only the stream senders, the snapshot provider and the token.
#pragma once

#include "foundation/src/net/websocket.h"
#include "foundation/src/time/time.h"
#include "quennovar-backend/src/api/front_router.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace quennovar_backend::api {

inline constexpr std::string_view kResyncReason = "Reconnect for a fresh snapshot";

// GET /ws/market and GET /ws/trading: accept the upgrade and run serve_front_socket on channel
// 0 or 1. A request that is not a valid upgrade gets the socket layer's 400 (or 426).
[[nodiscard]] foundation::net::Handler market_socket_handler(FrontSocketState state);
[[nodiscard]] foundation::net::Handler trading_socket_handler(FrontSocketState state);

// Runs one session on an upgraded socket until it ends (see above). Reports nothing.
[[nodiscard]] foundation::runtime::Task<void> serve_front_socket(foundation::net::WebSocket socket,
                                                                 FrontSocketState state,
                                                                 std::uint8_t channel);

// The watermark a snapshot carries: the `ts` of its first "snapshot_watermark" envelope, when
// that is an RFC 3339 date-time.
[[nodiscard]] std::optional<foundation::time::SystemTime> snapshot_watermark(
    const std::vector<nlohmann::json>& snapshot);

// True when the relay drops `envelope` for a session holding `watermark`: an "order",
// "position", "sync_status" or "orders_snapshot" event whose `ts` parses and is not later.
[[nodiscard]] bool stale_for_watermark(const nlohmann::json& envelope,
                                       std::optional<foundation::time::SystemTime> watermark);

}  // namespace quennovar_backend::api
