// dhan_backend::lib snapshot: what a newly connected client of a stream receives before live
// events.
//
// Trading stream: four envelopes of one moment, their content taken in one short section under
// the trading lock, so that no order, position or status change comes between them:
// "snapshot_watermark" with {} (its envelope made first, under the lock, before the caches are
// read; the front door drops live trading events not later than it), "orders_snapshot" (the
// cached orders in ascending order of their id), "position" {"positions", "revision"} and
// "sync_status" {"error": "", "synced", "synchronizing"}. The section copies the book's shared
// records, not their JSON: the other three envelopes are built after the lock is released, so
// their times are never before the watermark's.
// Market stream: "connection_status" of the market feed's flag ({"connected", "status":
// "Connected" | "Disconnected"}), then the option-chain snapshots of the subscribed and pinned
// chains (market/chains.h).
//
// Thread safety: callable from any task; takes the trading lock briefly.
#pragma once

#include "dhan-backend/src/lib/state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace dhan_backend::lib {

// Channel 0: the market snapshot; any other: the trading snapshot. Never fails.
[[nodiscard]] std::vector<nlohmann::json> dhan_socket_snapshot(const DhanState& state,
                                                               std::uint8_t channel);

// What the trading snapshot takes in its one section under the trading lock: the watermark
// envelope, the orders (ascending id), the position rows, their revision and the flag.
struct DhanTradingSection {
  nlohmann::json watermark;
  std::vector<SharedJson> orders;
  SharedJson positions;
  std::uint64_t revision = 0;
  bool synced = false;
};
[[nodiscard]] DhanTradingSection dhan_trading_section(const DhanState& state);

}  // namespace dhan_backend::lib
