/*
 * Turns the running parts of the back end into an ordered list of stop steps.
 */
#include "fyers-backend/src/lib/shutdown.h"

#include <utility>

namespace fyers_backend::lib {

broker_core::runtime::BackendStop fyers_stop_steps(FyersStopParts& parts) {
  using broker_core::runtime::abort_step;
  broker_core::runtime::BackendStop stop;
  // std::exchange empties the slot, so the step owns the handle and a second call finds nothing
  // left to stop. The push order is the order of the steps.
  stop.steps.push_back(abort_step(std::exchange(parts.prepare_market, std::nullopt)));
  stop.steps.push_back(abort_step(std::exchange(parts.market_socket, std::nullopt)));
  stop.steps.push_back(abort_step(std::exchange(parts.order_socket, std::nullopt)));
  stop.steps.push_back(abort_step(std::exchange(parts.refresh_option_chain, std::nullopt)));
  stop.recorders.push_back(
      broker_core::charts::recorder_stop_step(std::exchange(parts.chart_recorder, nullptr)));
  return stop;
}

}  // namespace fyers_backend::lib
