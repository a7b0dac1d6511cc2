// dhan_backend::lib tasks: the bodies of the back end's connect task (sign-in, with the shell's
// reporter) and its order-update feed; the market feed's is in feeds/market_feed.h.
//
// The connect task runs a pass (client/connect.h) at once and then 30 s after each pass, on the
// client's monotonic clock, until the back end's token fires. The order-update feed does not talk
// to Dhan yet: it waits for the back end's token and ends.
//
// Thread safety: each runs as one task of the back end's group.
#pragma once

#include "dhan-backend/src/lib/state.h"
#include "foundation/src/runtime/runtime.h"

#include <functional>

namespace dhan_backend::lib {

// Called with true for each valid session, false for each failed attempt.
using SignInReporter = std::function<void(bool)>;

[[nodiscard]] foundation::runtime::Task<void> dhan_connect(SharedDhanState state,
                                                           SignInReporter reporter);
[[nodiscard]] foundation::runtime::Task<void> dhan_run_order_feed(SharedDhanState state);

}  // namespace dhan_backend::lib
