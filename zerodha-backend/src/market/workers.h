// zerodha_backend::market workers: the two Kite ticker sockets of the back end and their
// supervisor.
//
// While a Kite session exists the back end keeps two sockets open to the ticker endpoint: the
// market socket (full-mode subscriptions, binary ticks) and the trading socket (no
// subscriptions, order postbacks as JSON text). `start_broker_workers` waits for a session,
// starts one worker per socket with that session's generation and access token, and stops both
// when the session changes or the back end shuts down; it then empties the trading state and
// the quote cache and tells the clients the session is gone (`position` [], `orders_snapshot`
// [], `session_status` {"logged_in":false} on the trading channel, then `session_status` on the
// market channel).
//
// A worker connects to <ticker URL>?api_key=<key>&access_token=<token> (form-encoded; an absent
// key is sent empty) within 30 s, runs the session (ticker_session.h) and reconnects (broker
// core's feed supervisor, broker-core/src/runtime/feed_supervisor.h) after a back-off of 1, 2, 4,
// 8, 16, 30, 30 ... seconds, reset to 1 after every completed handshake. A handshake refused with
// 401 or 403 invalidates the session of the worker's generation and stops the worker without a
// retry; the supervisor then stops the other one. Every transition is logged (target
// zerodha_backend::broker::workers, operation "broker_connection") and the feed's connection status
// is published.
//
// Thread safety: the supervisor and the workers are separate tasks; every wait is raced against
// the worker's stop token (a child of the back-end token) or the back-end token.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/market/ticker_session.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zerodha_backend::market {

inline constexpr int kMaxBackoffSeconds = 30;

// The wait before the next attempt after a wait of `seconds`: min(2 x seconds, 30).
[[nodiscard]] int next_backoff_seconds(int seconds);

// <ticker URL>?api_key=..&access_token=.. (both form-encoded, in that order).
[[nodiscard]] std::string ticker_connect_url(const std::string& ticker_url,
                                             const std::optional<std::string>& api_key,
                                             const std::string& access_token);

// The supervisor; ends when the back-end token is cancelled.
foundation::runtime::Task<void> start_broker_workers(app::ZerodhaState state,
                                                     StreamContext context);

// One socket's worker; ends on its stop token or after an authentication rejection.
foundation::runtime::Task<void> run_broker_socket_worker(
    app::ZerodhaState state, StreamContext context, std::string access_token,
    foundation::runtime::CancellationToken stop, std::uint64_t generation, Feed feed);

// The supervisor over the state's own session store and ticker URL, with a fresh quote cache:
// the worker service the back-end start uses by default.
[[nodiscard]] std::function<foundation::runtime::Task<void>(app::ZerodhaState)>
default_broker_workers();

// The supervisor as the back-end start's worker service.
[[nodiscard]] std::function<foundation::runtime::Task<void>(app::ZerodhaState)>
broker_workers_service(StreamContext context);

}  // namespace zerodha_backend::market
