// fyers_backend::lib start: starts a Fyers back end inside the process.
//
// `start_fyers_backend` is built on broker core's start-and-stop kit (broker-core/src/runtime/
// frame.h): the frame, made first, holds the back end's own token (not the front door's), its
// task group and its two module channels (market 32,768 events, trading 4,096). Then, each step
// waiting for the one before and the first failure ending the start with its text:
// 1. `account_dir` with its missing parents, on the blocking pool: "Unable to create Fyers data
//    directory";
// 2. `catalog.json`, read whole on the blocking pool; missing: the empty catalog; unreadable or
//    not a catalog: the empty catalog and one WARN line. Its token, symbol and market indexes
//    are built there too;
// 3. `pending-intents.json` by broker core's journal loader: a missing file is the empty
//    journal, else "Fyers pending intent journal cannot be read" or "Fyers pending intent
//    journal is unreadable. Review your Fyers order book before restoring this file."; the file
//    is never written or removed here;
// 4. `charts.sqlite` opened on the blocking pool: "Fyers chart cache initialization failed" when
//    the pool task itself fails, else the store's own text;
// 5. the connection record (state/state.h): "Unable to create Fyers HTTP transport";
// 6. once nothing can fail: the chart recorder ("chart recorder") on the back end's token; the
//    shared state with the journal and the catalog; the positions probe and the market
//    protection installed in the client (both hold the state weakly); the default chain
//    (market/chains.h: NIFTY at its nearest live expiry, when the catalog lists one);
// 7. the feed tasks, in this order: market preparation ("market preparation", which reports each
//    sign-in to the shell), the market socket ("market socket"), the order socket ("order
//    socket"), the chain refresh ("option chain refresh"); then the kit's end: the router
//    (routes/frame.h), the snapshot provider (hub.h), the relays ("market relay", "trading relay",
//    events passed through) and the stop task ("shutdown", shutdown.h).
// A failed start has spawned nothing that outlives it (the frame aborts its group); only the text
// reaches the front door, and the sign-in reporter is dropped without a call. The start never
// talks to Fyers, and nothing of the settings is logged.
//
// Thread safety: a start runs as one task; the runtime it returns is owned by the caller.
#pragma once

#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/runtime/backend.h"
#include "broker-core/src/runtime/frame.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/feeds/market_prep.h"
#include "fyers-backend/src/lib/settings.h"
#include "fyers-backend/src/state/state.h"

#include <expected>
#include <memory>
#include <string>

namespace fyers_backend::lib {

// What a started back end hands the front door: broker core's runtime record over the state.
using FyersBrokerRuntime = broker_core::runtime::BasicBackendRuntime<const state::FyersState>;

// Called with true for each new sign-in, false when a session is lost (market preparation).
using FyersSignInReporter = feeds::FyersSignInReport;

inline constexpr std::size_t kFyersTradingChannelCapacity = 4'096;

// The start's own settings beyond the account's; tests change them.
// Not an aggregate: GCC 12 copies an aggregate coroutine argument bit by bit.
struct FyersStartOptions {
  FyersStartOptions() { frame.trading_capacity = kFyersTradingChannelCapacity; }
  // Event stamps, quote freshness, the Indian date of the default chain.
  std::shared_ptr<const foundation::runtime::Clock> clock = foundation::runtime::system_clock();
  // The request limits' and the feed tasks' monotonic clock.
  std::shared_ptr<const foundation::runtime::MonotonicClock> monotonic_clock =
      foundation::runtime::steady_monotonic_clock();
  // The channels' capacities, the stop deadline and the clock the stop waits on.
  broker_core::runtime::FrameOptions frame;
};

[[nodiscard]] foundation::runtime::Task<std::expected<FyersBrokerRuntime, std::string>>
start_fyers_backend(FyersSettings settings, broker_core::limiter::RateLimiter order_slot_limiter,
                    FyersSignInReporter reporter, FyersStartOptions options = {});

}  // namespace fyers_backend::lib
