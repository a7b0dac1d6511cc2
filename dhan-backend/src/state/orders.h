// dhan_backend::state orders: the order cache of the trading book and the one merge every order
// report and alert goes through.
//
// The cache holds each order of the trading day in the common order form, keyed by its id: the
// first accepted version with every later accepted update laid over it key by key. The merge
// drops what would undo the cache (a stale timestamp, shrinking fills, a non-terminal status after
// a terminal one without new fills) and, when executed fills change, marks the book doubtful
// (`synced` false, `book_epoch` + 1) until the next reconciliation confirms the positions.
//
// Readers of an order's values (all of them forgiving: the merge cannot fail):
// - terminal: `status` exactly "EXPIRED", "CANCELLED", "COMPLETE" or "REJECTED";
// - a quantity (`filled_quantity`, `quantity`): any JSON number as a double, a text parsed as a
//   decimal float; anything else, an unparsable text and a non-finite value read as 0;
// - the order id: `order_id` as dhan_json_text gives it (the number 12345 and the text "12345"
//   are one order).
//
// Thread safety: dhan_apply_order_update takes the trading lock itself and never holds it while
// it builds values or publishes; dhan_reserved_open_quantity runs under the caller's hold of it.
#pragma once

#include "broker-core/src/orders/intent.h"
#include "dhan-backend/src/lib/state.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dhan_backend::state {

// "Waiting for Dhan positions to reflect executed fills".
inline constexpr std::string_view kFillsChangedText =
    "Waiting for Dhan positions to reflect executed fills";

// True when `order` is an object whose `status` is one of the four terminal texts (case matters).
[[nodiscard]] bool dhan_order_is_terminal(const nlohmann::json& order);

// Merges `update` (a common order record from dhan_normalize_order) into the book's order cache
// under the trading lock, then, with the lock released, publishes "order" with the update as
// received on the trading stream and, when fills changed, "sync_status" {"error":
// kFillsChangedText, "synced": false, "synchronizing": true}. A dropped update changes and
// publishes nothing. Answers whether it moved `book_epoch` (the fills changed).
bool dhan_apply_order_update(const lib::DhanState& state, nlohmann::json update);

// dhan_apply_order_update with what a reconciliation's memo keeps of it: the order id, the
// record the cache then holds when applying `update` to it again would keep it as it is and
// publish only the "order" event (else null), and the update as the event carries it.
struct DhanAppliedOrder {
  bool fills_changed = false;
  std::string id;
  lib::SharedJson record;
  lib::SharedJson update;
};
[[nodiscard]] DhanAppliedOrder dhan_apply_order_report(const lib::DhanState& state,
                                                       nlohmann::json update);

// When the cache holds `record` itself under `id`: publishes "order" with `update` (the repeat
// of an update that left `record`, which applying it again would give) and answers true; else
// publishes nothing and answers false.
bool dhan_repeat_order_update(const lib::DhanState& state, std::string_view id,
                              const lib::SharedJson& record, const lib::SharedJson& update);

// What working orders of the cache may still fill on the intent's instrument, product and side:
// the sum of max(quantity - filled_quantity, 0), each truncated toward zero and saturated, over
// the cached orders that are not terminal, whose `instrument_token` is the JSON unsigned integer
// of the intent's token, whose `product` and `transaction_type` are the intent's texts, and whose
// id is not `excluded`. The caller holds the trading lock.
[[nodiscard]] std::int64_t dhan_reserved_open_quantity(
    const std::map<std::string, lib::SharedJson, std::less<>>& orders,
    std::optional<std::string_view> excluded, const broker_core::orders::OrderIntent& intent);

}  // namespace dhan_backend::state
