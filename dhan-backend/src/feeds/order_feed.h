// dhan_backend::feeds order feed: the task that keeps Dhan's order-update socket open.
//
// It runs under broker core's feed supervisor as its Dhan port: an attempt reads the session,
// connects (15 s at most), sends the login message ({"LoginReq": {"ClientId", "MsgCode": 42,
// "Token"}, "UserType": "SELF"}; never logged), sets `order_feed_connected` and reconciles; only
// then is "Connected" published. While connected it waits for the first of: a new or dropped
// session (ends the connection quietly), the 10 s interval (its first tick at once), the result
// of a reconciliation it asked for, and the socket's next item. An "order_alert" is normalised and
// merged at once and its "order" event published; it then asks for a reconciliation, coalesced
// (state/reconcile.h) so that alerts never wait for the REST reads. A login refusal (`errorCode`,
// or `status` "failure" in any case), a frame that is not JSON, an alert that does not normalise
// and a failed reconciliation end the connection with their text.
//
// Ending a connection or an attempt reports its text (when it has one; not the missing session,
// which the connect task reports), clears
// `order_feed_connected` and `synced`, publishes "connection_status" {"connected": false,
// "status": "Reconnecting to Dhan order feed"} and then "sync_status" {"error": "Dhan order feed
// disconnected", ...}; the supervisor pauses 3 s (no back-off, one WARN line per round; a new or
// dropped session ends the pause at once) and tries again until the back end's token fires.
//
// Thread safety: one task per back-end start; the ports run one at a time in it.
#pragma once

#include "dhan-backend/src/lib/state.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace dhan_backend::feeds {

inline constexpr std::string_view kOrderFeedTimedOutText = "Dhan order feed timed out";
inline constexpr std::string_view kOrderFeedConnectFailedText = "Dhan order feed connection failed";
inline constexpr std::string_view kOrderFeedLoginSendFailedText =
    "Dhan order feed authentication send failed";
inline constexpr std::string_view kOrderFeedRejectedText =
    "Dhan order feed rejected authentication";
inline constexpr std::string_view kOrderFeedInvalidJsonText = "Invalid Dhan order feed JSON";
inline constexpr std::string_view kOrderFeedHeartbeatText = "Dhan order heartbeat failed";
inline constexpr std::string_view kOrderFeedClosedText = "Dhan order feed closed";
inline constexpr std::string_view kOrderFeedFailedText = "Dhan order feed failed";
inline constexpr std::string_view kOrderFeedDisconnectedText = "Dhan order feed disconnected";
inline constexpr std::string_view kOrderFeedReconnectingText = "Reconnecting to Dhan order feed";

inline constexpr auto kOrderFeedConnectLimit = std::chrono::seconds(15);
inline constexpr auto kOrderFeedPause = std::chrono::seconds(3);
inline constexpr auto kOrderFeedReconcileInterval = std::chrono::seconds(10);

// The login message with the session's token (keys in byte order).
[[nodiscard]] std::string dhan_order_feed_login(std::string_view client_id, std::string_view token);

// What one text frame asks: nothing, an alert's order (the `Data` value, null when missing), or
// the end of the connection with a text.
struct DhanOrderFeedMessage {
  enum class Kind { Ignore, Alert, End };
  Kind kind = Kind::Ignore;
  nlohmann::json data;
  std::string text;
};
[[nodiscard]] DhanOrderFeedMessage dhan_read_order_feed_text(std::string_view payload);

// The task body; returns when the back end's token fires.
[[nodiscard]] foundation::runtime::Task<void> dhan_run_order_feed(lib::SharedDhanState state);

}  // namespace dhan_backend::feeds
