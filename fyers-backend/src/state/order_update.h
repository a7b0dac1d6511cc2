// fyers_backend::state order update: every canonical order report (order socket, order book of a
// reconciliation, an order path's own reply) applied to the cached order book.
//
// A report never moves an order backwards: one is dropped, changing and publishing nothing, when
// its exchange_update_timestamp text sorts before the stored one, when it carries fewer fills
// than stored, or when it would bring a terminal order back to a live status without a new fill.
// Otherwise it is merged key by key into the stored record (a first report is stored as it is)
// and published as "order" on the trading stream, as it was handed in. A report brings new fills
// when its filled quantity rises (a first report: above 0), or when it first says COMPLETE; then
// `synced` is cleared, `fill_generation` raised, and "sync_status" {"error": "Waiting for Fyers
// positions to reflect executed fills", "synced": false, "synchronizing": true} follows.
//
// Thread safety: callable from any task; the `trading` lock is held for the merge only, never
// while publishing, so two reports of one order may publish in either order while the cache
// keeps the order the lock was taken in.
#pragma once

#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fyers_backend::state {

// Applies `order`; a report whose order_id text is empty is ignored.
void fyers_apply_order_update(FyersState& state, nlohmann::json order);

struct FyersAppliedOrder {
  broker_core::orders::SharedJson record;  // null when the report was ignored or dropped
  bool is_report = false;                  // `record` is the report (broker core's identical_json)
};

// fyers_apply_order_update, which also gives the record the cache holds for the order afterwards
// and whether that record is the report itself.
[[nodiscard]] FyersAppliedOrder fyers_apply_order_report(FyersState& state, nlohmann::json order);

// The update of a report equal to `record` in every member, of the same kinds (a record this
// order's update gave before), when the cache still holds that very record for `order_id`: such
// a report is never dropped, brings no new fill and leaves the cache as it is, so only its
// "order" event is published. False, doing nothing, when the cache holds another record or none.
bool fyers_repeat_order_update(FyersState& state, std::string_view order_id,
                               const broker_core::orders::SharedJson& record);

// Called by the order socket for each report it has applied: raises `cancel_watch_reports` when
// `order_id` is watched. The sweep's own order fetches do not call it, so its pause is never
// ended by what it read itself.
void fyers_note_order_socket_report(FyersState& state, std::string_view order_id);

// The orders of one cancel-first sweep, watched from construction to destruction. One sweep at a
// time: batches run under `execution_lock`.
class FyersCancelWatch {
 public:
  FyersCancelWatch(std::shared_ptr<FyersState> state, const std::vector<std::string>& order_ids);
  ~FyersCancelWatch();
  FyersCancelWatch(const FyersCancelWatch&) = delete;
  FyersCancelWatch& operator=(const FyersCancelWatch&) = delete;

 private:
  std::shared_ptr<FyersState> state_;
};

}  // namespace fyers_backend::state
