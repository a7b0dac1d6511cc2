/*
 * Turns the handles held in a stop-parts record into an ordered list of stop steps, emptying those
 * fields; a separate coroutine feeds that list to the kit together with the token, limiter and
 * relays.
 */
#include "dhan-backend/src/lib/shutdown.h"

#include <utility>

namespace dhan_backend::lib {

namespace rt = foundation::runtime;

broker_core::runtime::BackendStop dhan_stop_steps(DhanStopParts& parts) {
  broker_core::runtime::BackendStop stop;
  using broker_core::runtime::abort_step;
  // A moved-from optional still counts as filled, so the exchange with nullopt is what marks the
  // handle as taken.
  stop.steps.push_back(abort_step(std::exchange(parts.connect, std::nullopt)));
  stop.steps.push_back(abort_step(std::exchange(parts.market_feed, std::nullopt)));
  // The closure owns the close record, so the record outlives `parts`.
  stop.steps.push_back([close = std::exchange(parts.market_close, nullptr)] {
    return feeds::dhan_wait_market_feed_close(close);
  });
  stop.steps.push_back(abort_step(std::exchange(parts.order_feed, std::nullopt)));
  if (auto recorder = std::exchange(parts.chart_recorder, nullptr)) {
    stop.recorders.push_back(broker_core::charts::recorder_stop_step(std::move(recorder)));
  }
  return stop;
}

rt::Task<void> dhan_stop_tasks(DhanStopParts parts) {
  broker_core::runtime::BackendStop steps = dhan_stop_steps(parts);
  co_await broker_core::runtime::run_backend_stop(parts.token, std::move(parts.limiter),
                                                  std::move(steps), std::move(parts.relays));
}

}  // namespace dhan_backend::lib
