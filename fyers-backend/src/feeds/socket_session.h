// fyers_backend::feeds socket session: what the two Fyers sockets share about the sign-in they run
// on and how they are supervised.
//
// Each connection belongs to the sign-in it was opened with (its `session_generation`). The
// session test of a heartbeat or a message reads the session again: gone gives the accessor's
// text, another sign-in kFyersSocketSessionChanged. Both sockets run under broker core's feed
// supervisor with the same 3 s pause before every attempt (no back-off), on the limits' clock,
// ended by the back end's token and woken at once by a new or dropped session.
//
// Thread safety: any task.
#pragma once

#include "broker-core/src/runtime/feed_supervisor.h"
#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/state/state.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fyers_backend::feeds {

inline constexpr std::string_view kFyersSocketSessionChanged = "Fyers session changed";
inline constexpr auto kFyersSocketPause = std::chrono::seconds(3);

// None while sign-in `generation` is still the usable session; else the text that ends the
// connection (see the top).
[[nodiscard]] foundation::runtime::Task<std::optional<std::string>> fyers_socket_session_fault(
    std::shared_ptr<state::FyersState> state, std::uint64_t generation);

// The supervisor's options of a Fyers socket (see the top).
[[nodiscard]] broker_core::runtime::FeedOptions fyers_socket_feed_options(
    const std::shared_ptr<state::FyersState>& state);

}  // namespace fyers_backend::feeds
