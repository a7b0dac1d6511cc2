// zerodha_backend::trading::execution outcome: broker core's batch outcome
// (broker-core/src/orders/batch_outcome.h) with the back end's error, and the events with which
// the margin-rejection retry reports later results.
//
// Thread safety: pure functions, except the two publishers, which take the Kite session lock for
// the generation check and publish under it.
#pragma once

#include "broker-core/src/orders/batch_outcome.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/module_events/channel.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zerodha_backend::auth {
class KiteSessionStore;
}

namespace zerodha_backend::trading::execution {

using broker_core::orders::accepted_record;
using broker_core::orders::batch_outcome_json;
using broker_core::orders::BatchOutcome;
using broker_core::orders::failed_record;
using broker_core::orders::slice_record_json;
using broker_core::orders::SliceRecord;
using broker_core::orders::summarize_order_batch;

// A failure record for a back-end error: its text, state "unknown" for UnknownOutcome and
// "rejected" otherwise.
[[nodiscard]] SliceRecord failed_record(std::uint64_t source_index, std::uint64_t slice_index,
                                        std::int64_t requested, const error::ApiError& error);

// Under the session lock, unless `generation` is no longer current or no token is held
// (Unauthorized, nothing published): `execution_status` {original_order_id, result} and then
// `notification` {message, type}: type "warning" for a successful record, else "error"; message
// its warning, else its error, else "Reduced margin retry acknowledged; waiting for broker
// execution.".
[[nodiscard]] std::expected<void, error::ApiError> publish_retry_result(
    const auth::KiteSessionStore& session, std::uint64_t generation,
    const module_events::EventSender& trading_events, const std::string& original_order_id,
    const SliceRecord& record);
// The same check; then `notification` {message "Confirmed margin rejection; automatic
// reduced-quantity retries exhausted.", type "error"}.
[[nodiscard]] std::expected<void, error::ApiError> publish_retry_exhausted(
    const auth::KiteSessionStore& session, std::uint64_t generation,
    const module_events::EventSender& trading_events);

}  // namespace zerodha_backend::trading::execution
