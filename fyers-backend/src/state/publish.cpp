/*
 * Sends events on the market or trading channel, stamped by the state's clock, and keeps the
 * latest error text for later readers.
 */
#include "fyers-backend/src/state/publish.h"

#include "broker-core/src/events/event.h"

namespace fyers_backend::state {

void fyers_publish_event(const FyersState& state, FyersStream stream, std::string_view name,
                         nlohmann::json data) {
  const auto& channel = stream == FyersStream::Market ? state.market_events : state.trading_events;
  broker_core::events::publish_event(channel, name, std::move(data), *state.clock);
}

void fyers_report_error(FyersState& state, std::string message) {
  {
    std::lock_guard lk(state.last_error_mu);
    // Copied, not moved, because the event below still needs the text; the lock ends with this
    // block, before publishing.
    state.last_error = message;
  }
  fyers_publish_event(state, FyersStream::Market, "notification",
                      nlohmann::json{{"message", std::move(message)}, {"type", "error"}});
}

std::string fyers_last_error(const FyersState& state) {
  std::lock_guard lk(state.last_error_mu);
  return state.last_error;
}

}  // namespace fyers_backend::state
