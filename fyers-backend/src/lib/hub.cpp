/*
 * Connects the Fyers state to broker core's event hub. The hub's provider calls
 * fyers_socket_snapshot, which picks the chain snapshots or the trading book by stream, while the
 * relays carry the state's internal events to the hub's senders. The snapshot functions only read
 * the state.
 */
#include "fyers-backend/src/lib/hub.h"

#include "broker-core/src/events/envelope.h"
#include "fyers-backend/src/market/chains.h"

#include <mutex>

namespace fyers_backend::lib {

namespace rt = foundation::runtime;
using broker_core::events::event_envelope;

FyersEventHub new_fyers_event_hub(std::shared_ptr<state::FyersState> state) {
  return broker_core::events::new_event_hub(
      [state = std::shared_ptr<const state::FyersState>(std::move(state))](std::uint8_t stream) {
        return fyers_socket_snapshot(state, stream);
      });
}

namespace {

std::vector<nlohmann::json> trading_snapshot(const state::FyersState& state) {
  std::vector<nlohmann::json> out;
  out.reserve(4);
  // Taken before the watermark is stamped, so time spent waiting for the lock does not make the
  // stamp older than the book that follows.
  std::lock_guard lock(state.trading_mu);
  const auto& book = state.trading;
  out.push_back(event_envelope("snapshot_watermark", nlohmann::json::object(), *state.clock));
  auto orders = nlohmann::json::array();
  // The book holds orders through pointers; each is dereferenced so the envelope carries the order
  // itself.
  for (const auto& [id, order] : book.orders) orders.push_back(*order);
  out.push_back(event_envelope("orders_snapshot", std::move(orders), *state.clock));
  auto positions = nlohmann::json::array();
  for (const auto& row : book.positions) positions.push_back(row);
  out.push_back(event_envelope(
      "position", {{"positions", std::move(positions)}, {"revision", book.positions_revision}},
      *state.clock));
  out.push_back(event_envelope(
      "sync_status", {{"error", nullptr}, {"synced", book.synced}, {"synchronizing", !book.synced}},
      *state.clock));
  return out;
}

}  // namespace

rt::Task<std::vector<nlohmann::json>> fyers_socket_snapshot(
    std::shared_ptr<const state::FyersState> state, std::uint8_t stream) {
  if (stream == broker_core::events::Stream::Market) {
    co_return market::fyers_build_chain_snapshots(*state);
  }
  // The lock lives inside a plain function, so it is released before this coroutine returns its
  // result.
  co_return trading_snapshot(*state);
}

std::vector<rt::JoinHandle<void>> fyers_spawn_event_relays(const rt::TaskGroup& tasks,
                                                           rt::Executor ex,
                                                           const state::FyersState& state,
                                                           const FyersEventHub& hub) {
  return broker_core::events::spawn_event_relays(
      tasks, std::move(ex),
      {{state.market_events, hub.market}, {state.trading_events, hub.trading}},
      broker_core::events::pass_through);
}

}  // namespace fyers_backend::lib
