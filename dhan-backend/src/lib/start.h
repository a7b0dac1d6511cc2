// dhan_backend::lib start: starts a Dhan back end inside the process.
//
// `start_dhan_backend` is built on broker core's start-and-stop kit (broker-core/src/runtime/
// frame.h): the frame, made first, holds the back end's own token, its task group and its two
// module channels (32,768 events each). Then, each step waiting for the one before and the first
// failure ending the start with its text:
// 1. the account's data folder (data root, `accounts`, client id) with its missing parents, on
//    the blocking pool: "Unable to create Dhan data directory";
// 2. `catalog.json`, read whole; missing, unreadable or not a catalog: the empty catalog, no
//    message. The installed catalog (records, token index, Kite-style rows, market index) is
//    built on the blocking pool;
// 3. `pending-intents.json` by broker core's journal loader: a missing file is the empty journal,
//    else "Dhan pending intent journal cannot be read" or "Dhan pending intent journal is
//    unreadable. Review your Dhan order book before restoring this file."; the file is never
//    written or removed here;
// 4. `charts.sqlite` opened on the blocking pool: "Dhan chart cache initialization failed" when
//    the pool task itself fails, else the store's own text;
// 5. the REST client: "Unable to create Dhan HTTP transport"; the session slot starts empty;
// 6. the chart recorder ("chart recorder") on the back end's token, once nothing can fail; the
//    shared state, with the order-gate probe installed in the client (it holds the state
//    weakly) and, when the catalog lists NIFTY option expiries from today's Indian date on, the
//    one chain subscription {"expiry": <the nearest>, "underlying": "NIFTY"};
// 7. the router (its one catch-all handler, routes/frame.h), the tasks "connect", "market feed"
//    and "order updates", and the kit's end: the hub with the snapshot provider (snapshot.h), the
//    relays ("market relay", "trading relay", events passed through) and the stop task
//    ("shutdown", shutdown.h).
// A failed start has spawned nothing that outlives it (the frame aborts its group); only the text
// reaches the front door, and the sign-in reporter is dropped without a call. The start never
// talks to Dhan: the connect task signs in and reports to the shell.
//
// Thread safety: a start runs as one task; the runtime it returns is owned by the caller.
#pragma once

#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/runtime/backend.h"
#include "broker-core/src/runtime/frame.h"
#include "dhan-backend/src/feeds/market_feed.h"
#include "dhan-backend/src/feeds/order_feed.h"
#include "dhan-backend/src/lib/settings.h"
#include "dhan-backend/src/lib/state.h"
#include "dhan-backend/src/lib/tasks.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"

#include <expected>
#include <memory>
#include <string>

namespace dhan_backend::lib {

// What a started back end hands the front door: broker core's runtime record over the state.
using DhanBrokerRuntime = broker_core::runtime::BasicBackendRuntime<const DhanState>;

// The start's own settings beyond the account's; tests change them.
// Not an aggregate: GCC 12 copies an aggregate coroutine argument bit by bit.
struct DhanStartOptions {
  DhanStartOptions() {}
  // The back end's wall clock: session expiry, the Indian date, event times.
  std::shared_ptr<const foundation::runtime::Clock> clock = foundation::runtime::system_clock();
  // The rate limits' and the connect task's monotonic clock.
  std::shared_ptr<const foundation::runtime::MonotonicClock> monotonic_clock =
      foundation::runtime::steady_monotonic_clock();
  // The channels' capacities, the stop deadline and the clock the stop waits on.
  broker_core::runtime::FrameOptions frame;
  // The market feed's pause between connections and its limits.
  feeds::MarketFeedOptions market_feed;
};

[[nodiscard]] foundation::runtime::Task<std::expected<DhanBrokerRuntime, std::string>>
start_dhan_backend(DhanSettings settings, broker_core::limiter::RateLimiter order_slot_limiter,
                   SignInReporter reporter, DhanStartOptions options = {});

}  // namespace dhan_backend::lib
