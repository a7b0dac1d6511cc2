#include "dhan-backend/src/lib/snapshot.h"

#include "broker-core/src/events/envelope.h"

#include <mutex>

namespace dhan_backend::lib {

namespace {

std::vector<nlohmann::json> trading_snapshot(const DhanState& state) {
  std::vector<nlohmann::json> events;
  events.reserve(4);
  std::lock_guard trading_lock(state.trading_mutex);
  const DhanTradingBook& book = state.book;
  events.push_back(broker_core::events::event_envelope("snapshot_watermark",
                                                       nlohmann::json::object(), *state.clock));
  nlohmann::json orders = nlohmann::json::array();
  orders.get_ref<nlohmann::json::array_t&>().reserve(book.orders.size());
  for (const auto& [id, order] : book.orders) orders.push_back(order);
  events.push_back(
      broker_core::events::event_envelope("orders_snapshot", std::move(orders), *state.clock));
  nlohmann::json positions(nlohmann::json::value_t::array);
  positions.get_ref<nlohmann::json::array_t&>().assign(book.positions.begin(),
                                                       book.positions.end());
  events.push_back(broker_core::events::event_envelope(
      "position",
      nlohmann::json{{"positions", std::move(positions)}, {"revision", book.positions_revision}},
      *state.clock));
  events.push_back(broker_core::events::event_envelope(
      "sync_status",
      nlohmann::json{{"error", ""}, {"synced", book.synced}, {"synchronizing", !book.synced}},
      *state.clock));
  return events;
}

}  // namespace

std::vector<nlohmann::json> dhan_socket_snapshot(const DhanState& state, std::uint8_t channel) {
  if (channel == kMarketChannel) return dhan_build_chain_snapshots(state);
  return trading_snapshot(state);
}

std::vector<nlohmann::json> dhan_build_chain_snapshots(const DhanState&) {
  return {};
}

}  // namespace dhan_backend::lib
