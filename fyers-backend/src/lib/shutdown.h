// fyers_backend::lib shutdown: the Fyers back end's own part of its stop, which broker core's
// start-and-stop kit (broker-core/src/runtime/frame.h) runs.
//
// The kit's stop task sleeps until the back end's token is cancelled, cancels the front door's
// limiter token (an order waiting for its per-second slot gives up) and runs
// `fyers_stop_steps`: it aborts each feed task in spawn order (market preparation, market
// socket, order socket, chain refresh) and waits for it to end, its result discarded, then waits
// for the chart recorder's stop signal (the recorder stops on the same token and writes what it
// holds queued; a recorder already gone ends the wait too). The kit then ends the two relays
// once they have forwarded what was published before: nothing of the back end publishes any
// more, so the stop does not wait for the state to be released. A stop of an idle back end
// aborts nothing that was still working. No lock is held while a step waits.
//
// Thread safety: runs as one task of the back end's group ("shutdown").
#pragma once

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/runtime/frame.h"
#include "foundation/src/runtime/runtime.h"

#include <memory>
#include <optional>

namespace fyers_backend::lib {

// The feed tasks in spawn order, and the recorder; a task not spawned stays empty.
struct FyersStopParts {
  std::optional<foundation::runtime::JoinHandle<void>> prepare_market;
  std::optional<foundation::runtime::JoinHandle<void>> market_socket;
  std::optional<foundation::runtime::JoinHandle<void>> order_socket;
  std::optional<foundation::runtime::JoinHandle<void>> refresh_option_chain;
  std::shared_ptr<const broker_core::charts::ChartRecorder> chart_recorder;
};

// The steps above, taken out of `parts`.
[[nodiscard]] broker_core::runtime::BackendStop fyers_stop_steps(FyersStopParts& parts);

}  // namespace fyers_backend::lib
