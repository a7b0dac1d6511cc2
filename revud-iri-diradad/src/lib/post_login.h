// revud_iri_diradad::lib post-login start: signs in to Kotak and brings the back end's services up.
//
// `kotak_start_services` is the first task a back-end start spawns; the router is served while it
// runs. It signs in with TOTP and MPIN; a failed sign-in logs ERROR "Kotak authentication failed"
// (without the error, which may quote the peer), reports false to the sign-in reporter and waits
// for the market state's `login_retry` (raised by POST /api/market/auth/refresh). A retry raised
// while an attempt runs, or several before one wait, start exactly one new attempt.
//
// After a sign-in it reports true, sets the start-up stage "running", writes the session's client
// code as the trading state's account id, stores the session, and then runs each of these once,
// logging a failure and going on: the instrument registry (stage "done" or "error"), the scheduler
// (left running when the task ends), the position context, the market feed with the exchange-status
// stream (its client's mutex held throughout), the eight spot indices, the default NIFTY chain (its
// snapshot published on the market channel; before the first NIFTY spot price the selection waits
// and the start logs it as deferred), and the order feed (its client's mutex held throughout). The
// task then ends. The service shutdown aborts it at any wait; what it stored stays.
//
// Thread safety: runs as one task on the shared runtime; everything it touches guards itself.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/scheduler/timers.h"

#include <functional>

namespace revud_iri_diradad::lib {

// Reports the outcome of a sign-in (true: signed in); may be empty.
using SignInReporter = std::function<void(bool)>;

// The scheduler is started with `scheduler` and `timers`; its token is the one the shutdown
// cancels.
[[nodiscard]] foundation::runtime::Task<void> kotak_start_services(
    SharedKotakAppState state, SchedulerContext scheduler, SignInReporter sign_in_reporter,
    scheduler::SchedulerTimers timers);

}  // namespace revud_iri_diradad::lib
