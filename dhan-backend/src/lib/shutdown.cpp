#include "dhan-backend/src/lib/shutdown.h"

#include <utility>

namespace dhan_backend::lib {

namespace rt = foundation::runtime;

namespace {

broker_core::runtime::StopStep abort_step(std::optional<rt::JoinHandle<void>> task) {
  return [task = std::move(task)]() -> rt::Task<void> {
    co_await broker_core::runtime::abort_and_wait(task);
  };
}

}  // namespace

broker_core::runtime::BackendStop dhan_stop_steps(DhanStopParts& parts) {
  broker_core::runtime::BackendStop stop;
  stop.steps.push_back(abort_step(std::exchange(parts.connect, std::nullopt)));
  stop.steps.push_back(abort_step(std::exchange(parts.market_feed, std::nullopt)));
  stop.steps.push_back(abort_step(std::exchange(parts.order_feed, std::nullopt)));
  if (auto recorder = std::exchange(parts.chart_recorder, nullptr)) {
    stop.recorders.push_back([recorder = std::move(recorder)]() -> rt::Task<void> {
      co_await broker_core::charts::wait_for_stop_signal(*recorder);
    });
  }
  return stop;
}

rt::Task<void> dhan_stop_tasks(DhanStopParts parts) {
  broker_core::runtime::BackendStop steps = dhan_stop_steps(parts);
  co_await broker_core::runtime::run_backend_stop(parts.token, std::move(parts.limiter),
                                                  std::move(steps), std::move(parts.relays));
}

}  // namespace dhan_backend::lib
