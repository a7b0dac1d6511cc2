// fyers_backend::feeds market socket: the task that keeps Fyers' HSM market socket open for as
// long as the back end runs.
//
// It runs under broker core's feed supervisor as its Fyers port, with the same 3 s pause before
// every attempt (no back-off; a new or dropped session ends the pause at once). An attempt reads
// the session (none: it only waits, reporting nothing), connects to `market_socket_url` within
// 15 s, sends the login request with the session's market-data key and the mode request without
// waiting for their answers, and fetches the index name mapping once (only from the public-files
// host or a loopback one; any failure leaves the built-in names).
//
// While connected it waits for the first of: a new or dropped session (ends the connection
// quietly), a `feed_generation` change (resubscribe), the 10 s heartbeat (first tick at once: the
// session checks, 40 s without a binary message or a ping, resubscribe, the heartbeat frame), the
// 500 ms analytics tick, and the socket's next message. A binary message is checked against the
// session and decoded; its ticks go to `fyers_publish_ticks` in order and a due acknowledgement
// goes out. The subscription follows the feed tokens: after the login answer, at every change
// and every heartbeat only the difference is sent (unsubscribes first), at most 100 topics a
// frame. Once login, mode and every subscription frame are answered with at least one topic,
// `market_feed_live` is set and "connection_status" {"connected": true, "status": "Connected"}
// is published.
//
// Ending a connection or an attempt reports its text (one notification; not for a missing or
// replaced session), clears `market_feed_live`, forgets every quote's receive time and publishes
// "connection_status" {"connected": false, "status": "Waiting for Fyers market feed"}. On the
// back end's stop a close frame is sent within 1 s and the task ends.
//
// No frame, no key and no URL is ever logged; the login frame and the connection's session copy
// are wiped when released.
//
// Thread safety: one task per back-end start; the ports run one at a time in it.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/state/state.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace fyers_backend::feeds {

inline constexpr std::string_view kFyersMarketWaiting = "Waiting for Fyers market feed";
inline constexpr std::string_view kFyersMarketSocketTimedOut = "Fyers market socket timed out";
inline constexpr std::string_view kFyersMarketConnectFailed =
    "Fyers market socket connection failed";
inline constexpr std::string_view kFyersLoginSendFailed = "Fyers socket login send failed";
inline constexpr std::string_view kFyersModeSendFailed = "Fyers mode send failed";
inline constexpr std::string_view kFyersMarketHeartbeatTimedOut =
    "Fyers market heartbeat timed out";
inline constexpr std::string_view kFyersMarketHeartbeatFailed = "Fyers market heartbeat failed";
inline constexpr std::string_view kFyersMarketPongFailed = "Fyers market pong failed";
inline constexpr std::string_view kFyersMarketAckFailed = "Fyers market acknowledgement failed";
inline constexpr std::string_view kFyersSubscriptionSendFailed =
    "Fyers socket subscription send failed";
inline constexpr std::string_view kFyersMarketSocketClosed = "Fyers market socket closed";
inline constexpr std::string_view kFyersMarketSocketFailed = "Fyers market socket failed";

// The origin whose symbol-details base may serve the index name mapping (besides a loopback one).
inline constexpr std::string_view kFyersPublicFilesOrigin = "https://public.fyers.in";

inline constexpr auto kFyersMarketConnectLimit = std::chrono::seconds(15);
inline constexpr auto kFyersMarketHeartbeat = std::chrono::seconds(10);
inline constexpr auto kFyersMarketSilenceLimit = std::chrono::seconds(40);
inline constexpr auto kFyersAnalyticsPeriod = std::chrono::milliseconds(500);
inline constexpr std::size_t kFyersTopicsPerFrame = 100;

// The task body (see the top); returns when the back end's token fires. Its timers run on the
// limits' clock.
[[nodiscard]] foundation::runtime::Task<void> fyers_run_market_socket(
    std::shared_ptr<state::FyersState> state);

}  // namespace fyers_backend::feeds
