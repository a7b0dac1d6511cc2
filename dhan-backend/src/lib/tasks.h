// dhan_backend::lib tasks: the body of the back end's connect task (sign-in, with the shell's
// reporter); the feeds' are in feeds/market_feed.h and feeds/order_feed.h.
//
// The connect task runs a pass (client/connect.h) at once and then 30 s after each pass, on the
// client's monotonic clock, until the back end's token fires.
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

}  // namespace dhan_backend::lib
