/*
 * Builds the JSON events for a newly connected client, choosing market or trading content by
 * channel number. The trading path first copies a section of the book under its lock and then
 * wraps that section in envelopes after the lock is gone. The market path reads the feed flag and
 * the chain snapshots instead and leaves the section unused.
 */
#include "dhan-backend/src/lib/snapshot.h"

#include "broker-core/src/events/envelope.h"
#include "broker-core/src/events/event.h"
#include "dhan-backend/src/market/chains.h"

#include <mutex>

namespace dhan_backend::lib {

namespace {

using broker_core::events::event_envelope;

std::vector<nlohmann::json> trading_snapshot(const DhanState& state) {
  // The lock is already released when this returns. The section's shared pointers keep the old
  // records alive even if the book replaces them meanwhile.
  DhanTradingSection section = dhan_trading_section(state);
  std::vector<nlohmann::json> events;
  events.reserve(4);
  events.push_back(std::move(section.watermark));
  nlohmann::json orders(nlohmann::json::value_t::array);
  auto& list = orders.get_ref<nlohmann::json::array_t&>();
  list.reserve(section.orders.size());
  // This copies the whole JSON record, which is the costly part and the reason it happens outside
  // the lock.
  for (const auto& order : section.orders) list.push_back(*order);
  events.push_back(event_envelope("orders_snapshot", std::move(orders), *state.clock));
  events.push_back(event_envelope(
      "position", nlohmann::json{{"positions", *section.positions}, {"revision", section.revision}},
      *state.clock));
  events.push_back(event_envelope(
      "sync_status",
      nlohmann::json{{"error", ""}, {"synced", section.synced}, {"synchronizing", !section.synced}},
      *state.clock));
  return events;
}

}  // namespace

DhanTradingSection dhan_trading_section(const DhanState& state) {
  DhanTradingSection section;
  std::lock_guard trading_lock(state.trading_mutex);
  const DhanTradingBook& book = state.book;
  section.watermark = event_envelope("snapshot_watermark", nlohmann::json::object(), *state.clock);
  section.orders.reserve(book.orders.size());
  // Copies one shared pointer per order, so the time under the lock grows with the number of
  // orders and not with their size.
  for (const auto& [id, order] : book.orders) section.orders.push_back(order);
  section.positions = book.positions;
  section.revision = book.positions_revision;
  section.synced = book.synced;
  return section;
}

// Only channel 0 takes the market branch; 1, 2 or 255 all yield the four trading envelopes.
std::vector<nlohmann::json> dhan_socket_snapshot(const DhanState& state, std::uint8_t channel) {
  if (channel == kMarketChannel) {
    // The feed's state first: a client that connects after the feed announced itself still
    // learns whether it is up.
    std::vector<nlohmann::json> events;
    events.push_back(event_envelope(
        "connection_status",
        broker_core::events::connection_status_data(state.market_feed_connected.load()),
        *state.clock));
    for (auto& snapshot : market::dhan_build_chain_snapshots(state)) {
      events.push_back(std::move(snapshot));
    }
    return events;
  }
  return trading_snapshot(state);
}

}  // namespace dhan_backend::lib
