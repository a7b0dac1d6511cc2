/*
 * Fetches the order book once, then cancels the open orders one at a time, so an order that
 * appears after the read is not touched. A failed cancellation becomes a record and the loop goes
 * on, while a failed readiness check ends the call. The records are summarised into one batch
 * outcome at the end.
 */
#include "zerodha-backend/src/trading/execution/cancel.h"

#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/trading/execution/limits.h"

#include <utility>
#include <vector>

namespace zerodha_backend::trading::execution {

namespace rt = foundation::runtime;
using error::ApiError;

rt::Task<std::expected<BatchOutcome, ApiError>> cancel_open_orders(app::ZerodhaState state) {
  auto ready = require_trading_ready(state);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  const std::uint64_t generation = *ready;
  auto orders = co_await kite::kite_get<std::vector<KiteOrder>>(*state.kite_client, "/orders");
  if (!orders) co_return std::unexpected(std::move(orders.error()));

  std::vector<SliceRecord> records;
  std::uint64_t index = 0;
  for (const auto& order : *orders) {
    if (!is_open_order(order)) continue;
    // Checked again on each pass because the login or feed can change during the awaits. A
    // different generation means the list was read under another login, so the remaining ids must
    // not be cancelled with this one.
    auto gate = require_trading_ready(state);
    if (!gate) co_return std::unexpected(std::move(gate.error()));
    if (*gate != generation) co_return std::unexpected(ApiError::unauthorized());
    auto cancelled = co_await kite::kite_order_request(*state.kite_client, order.variety,
                                                       order.order_id, generation);
    if (cancelled) {
      records.push_back(accepted_record(index, 0, order.pending_quantity, order.pending_quantity, 0,
                                        std::move(*cancelled)));
    } else {
      records.push_back(failed_record(index, 0, order.pending_quantity, cancelled.error()));
    }
    ++index;
  }
  co_return summarize_order_batch(std::move(records));
}

}  // namespace zerodha_backend::trading::execution
