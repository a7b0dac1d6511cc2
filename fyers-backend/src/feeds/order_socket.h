// fyers_backend::feeds order socket: the task that keeps Fyers' order-update socket open.
//
// It runs under broker core's feed supervisor as its Fyers port. An attempt reads the session,
// connects to `order_socket_url` with the header `authorization: <app_id>:<access token>` (15 s
// at most, on the limits' clock as well as the library's; the header and the frames are never
// logged) and sends the subscription
// kFyersOrderSubscription. While connected it waits for the first of: a new or dropped session
// (ends the connection quietly), the 10 s heartbeat (first tick at once: the session checks, 40 s
// of silence, the "ping"), the 15 s reconcile tick (only once confirmed; the first 15 s after the
// connect), the result of a reconciliation it asked for, and the socket's next message.
//
// Fyers' "ok" answer confirms the subscription: `order_feed_live` is set and one reconciliation
// is asked for, after which "connection_status" "Connected" is published; a later "ok" does
// nothing. An order message is normalised, applied and published at once (and ends the pause of a
// cancel-first sweep that waits on that order); a trades or positions
// message clears `synced`. Both then ask for a reconciliation. The reconciliations run through
// broker core's `CoalescedRuns` as tasks of the back end's group (at most one at a time, one more
// when messages came meanwhile), so a burst of fills never waits for Fyers' REST API nor spends
// its request budget run by run. A failed one ends the connection with its text, unless messages
// came in while it ran: then the follow-up reads again and its result counts (a burst of fills
// between the three reads would otherwise drop the socket again and again).
//
// Ending a connection or an attempt reports its text (not the missing session), clears
// `order_feed_live` and `synced`, publishes "connection_status" {"connected": false, "status":
// "Waiting for Fyers order feed"} and then "sync_status" {"error": "Fyers order feed
// disconnected", "synced": false, "synchronizing": true}; the supervisor pauses 3 s (no back-off;
// a new or dropped session ends the pause at once) and tries again until the back end's token
// fires.
//
// Thread safety: one task per back-end start; the ports run one at a time in it.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/feeds/socket_session.h"
#include "fyers-backend/src/state/state.h"

#include <chrono>
#include <memory>
#include <string_view>

namespace fyers_backend::feeds {

inline constexpr std::string_view kFyersOrderSubscription =
    R"({"SLIST":["orders","trades","positions","login"],"SUB_T":1,"T":"SUB_ORD"})";

inline constexpr std::string_view kFyersOrderSocketInvalidUrl = "Invalid Fyers order socket URL";
inline constexpr std::string_view kFyersSocketInvalidAuthorization =
    "Invalid Fyers socket authorization";
inline constexpr std::string_view kFyersOrderSocketTimedOut = "Fyers order socket timed out";
inline constexpr std::string_view kFyersOrderSocketAuthFailed =
    "Fyers order socket authentication failed";
inline constexpr std::string_view kFyersOrderSubscriptionFailed = "Fyers order subscription failed";
inline constexpr std::string_view kFyersOrderSubscriptionRejected =
    "Fyers order socket subscription rejected";
inline constexpr std::string_view kFyersOrderHeartbeatTimedOut = "Fyers order heartbeat timed out";
inline constexpr std::string_view kFyersOrderHeartbeatFailed = "Fyers order heartbeat failed";
inline constexpr std::string_view kFyersOrderPongFailed = "Fyers order pong failed";
inline constexpr std::string_view kFyersOrderSocketClosed = "Fyers order socket closed";
inline constexpr std::string_view kFyersOrderSocketFailed = "Fyers order socket failed";
inline constexpr std::string_view kFyersOrderSocketInvalidResponse =
    "Invalid Fyers order socket response";
inline constexpr std::string_view kFyersOrderFeedWaiting = "Waiting for Fyers order feed";
inline constexpr std::string_view kFyersOrderFeedDisconnected = "Fyers order feed disconnected";

inline constexpr auto kFyersOrderConnectLimit = std::chrono::seconds(15);
inline constexpr auto kFyersOrderPause = std::chrono::seconds(3);
inline constexpr auto kFyersOrderHeartbeat = std::chrono::seconds(10);
inline constexpr auto kFyersOrderReconcileInterval = std::chrono::seconds(15);
inline constexpr auto kFyersOrderSilenceLimit = std::chrono::seconds(40);

// The task body; returns when the back end's token fires. Its timers run on the limits' clock.
[[nodiscard]] foundation::runtime::Task<void> fyers_run_order_socket(
    std::shared_ptr<state::FyersState> state);

}  // namespace fyers_backend::feeds
