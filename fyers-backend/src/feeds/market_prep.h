// fyers_backend::feeds market preparation: the two small feed tasks beside the Fyers sockets and
// the pause between two connection attempts.
//
// `fyers_prepare_market` looks at the session once a second. A sign-in it has not prepared yet
// (a new `session_generation`, the first one included) is reported to the desktop shell as a
// success, then the catalog is loaded, every selected chain fetched in order (each failure
// reported, the next one still fetched) and `feed_generation` raised once, which wakes the market
// socket and the chain refresh. A session lost after a sign-in is reported to the shell as a
// failure once; both feed flags and the book's `synced` go false, every quote stops counting as
// fresh, and "sync_status" kFyersSessionExpiredSync goes out on the trading stream. Without a
// session before any sign-in nothing is reported.
//
// `fyers_refresh_option_chain` fetches every selected chain again every 30 s (the first time at
// once) and whenever `feed_generation` moves; without a session it does nothing.
//
// `fyers_pause_or_stop` is the 3 s pause of a connection attempt: true when the back end's token
// fired first.
//
// Every wait runs on the limits' clock (a manual one in tests). Both tasks end when the back
// end's token fires. No lock is held across a request.
//
// Thread safety: each task runs alone; it touches the shared state through its locks and flags.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/state/state.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace fyers_backend::feeds {

// Tells the desktop shell whether a sign-in worked (true) or was lost (false).
using FyersSignInReport = std::function<void(bool)>;

inline constexpr std::string_view kFyersSessionExpiredText =
    "Fyers session expired. Sign in again.";
inline constexpr auto kFyersPreparePeriod = std::chrono::seconds(1);
inline constexpr auto kFyersChainRefreshPeriod = std::chrono::seconds(30);
inline constexpr auto kFyersReconnectPause = std::chrono::seconds(3);

// The task body (see the top); returns when the back end's token fires.
[[nodiscard]] foundation::runtime::Task<void> fyers_prepare_market(
    std::shared_ptr<state::FyersState> state, FyersSignInReport report);

// The task body (see the top); returns when the back end's token fires.
[[nodiscard]] foundation::runtime::Task<void> fyers_refresh_option_chain(
    std::shared_ptr<state::FyersState> state);

// Waits kFyersReconnectPause or until the back end's token fires: true for the token.
[[nodiscard]] foundation::runtime::Task<bool> fyers_pause_or_stop(
    std::shared_ptr<state::FyersState> state);

}  // namespace fyers_backend::feeds
