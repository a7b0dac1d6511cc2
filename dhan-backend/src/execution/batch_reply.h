// dhan_backend::execution batch reply: what POST "/api/trading/orders" answers once its batch
// ran, broker core's batch outcome with every object's keys in ascending order:
//   {"data": {"failed", "results": [slice, ...], "succeeded", "total"}, "error", "message",
//    "order_ids", "success"}
// each slice {"appOrderID", "error", "order_id", "quantity", "requested_quantity",
// "retry_attempts", "slice_index", "source_index", "state", "success", "warning"}, an absent
// text as null. The counts, message and success rule are `summarize_order_batch`'s.
//
// Thread safety: pure functions.
#pragma once

#include "broker-core/src/orders/batch_outcome.h"

#include <nlohmann/json.hpp>

namespace dhan_backend::execution {

using broker_core::orders::BatchOutcome;
using broker_core::orders::SliceResult;

// The reply of `outcome`. Cannot fail: every value of an outcome is a text, an integer or a
// boolean, and the house writer writes any text.
[[nodiscard]] nlohmann::json dhan_batch_outcome_json(const BatchOutcome& outcome);

}  // namespace dhan_backend::execution
