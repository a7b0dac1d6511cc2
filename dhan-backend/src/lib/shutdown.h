// dhan_backend::lib shutdown: the Dhan back end's own part of its stop, which broker core's
// start-and-stop kit (broker-core/src/runtime/frame.h) runs.
//
// The stop task sleeps until the back end's token is cancelled; the kit then cancels the front
// door's limiter token (an order waiting for its per-second slot gives up) and runs
// `dhan_stop_steps`: it aborts the connect task and waits for it to end, then the market feed
// (and waits for the task that sends its open connection's close frame), then the order-update
// feed (a result, a failure included, is discarded), and waits for the
// chart recorder's stop signal (the recorder stops on the same token and writes what it holds
// queued; a recorder already gone ends the wait too). The kit then ends the two relays, which
// have forwarded what was published before: nothing of the back end publishes any more, and the
// stop no longer waits for the state to be dropped. Nothing here fails; the sequence runs once,
// and a second cancellation changes nothing. No lock is held while a step waits.
//
// Thread safety: runs as one task of the back end's group ("shutdown").
#pragma once

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/runtime/frame.h"
#include "dhan-backend/src/feeds/market_feed.h"
#include "foundation/src/runtime/runtime.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace dhan_backend::lib {

struct DhanStopParts {
  DhanStopParts(foundation::runtime::CancellationToken stop,
                broker_core::limiter::RateLimiter orders)
      : token(std::move(stop)), limiter(std::move(orders)) {}
  foundation::runtime::CancellationToken token;
  broker_core::limiter::RateLimiter limiter;
  std::optional<foundation::runtime::JoinHandle<void>> connect;
  std::optional<foundation::runtime::JoinHandle<void>> market_feed;
  // Where the market feed leaves the task that sends its connection's close frame.
  std::shared_ptr<feeds::DhanMarketFeedClose> market_close;
  std::optional<foundation::runtime::JoinHandle<void>> order_feed;
  std::shared_ptr<const broker_core::charts::ChartRecorder> chart_recorder;
  // Ended last, once nothing publishes any more.
  std::vector<foundation::runtime::JoinHandle<void>> relays;
};

// The steps above, taken out of `parts` (its token, limiter and relays are the kit's).
[[nodiscard]] broker_core::runtime::BackendStop dhan_stop_steps(DhanStopParts& parts);

// The whole stop task over `parts`: waits for `token`, cancels the limiter's token, runs
// dhan_stop_steps, ends `relays`.
[[nodiscard]] foundation::runtime::Task<void> dhan_stop_tasks(DhanStopParts parts);

}  // namespace dhan_backend::lib
