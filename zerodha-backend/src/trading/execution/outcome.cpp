/*
 * Turns back-end errors into slice records and reports the margin retry's results as events. Both
 * publishers hand their publishing code to the session store's generation check, so a result
 * belonging to a replaced login is returned as an error instead of being shown to the new one.
 */
#include "zerodha-backend/src/trading/execution/outcome.h"

#include "foundation/src/json/json.h"
#include "zerodha-backend/src/auth/session.h"

#include <utility>

namespace zerodha_backend::trading::execution {

SliceRecord failed_record(std::uint64_t source_index, std::uint64_t slice_index,
                          std::int64_t requested, const error::ApiError& error) {
  return failed_record(source_index, slice_index, requested, error::api_error_text(error),
                       error::failed_mutation(error).state());
}

std::expected<void, error::ApiError> publish_retry_result(
    const auth::KiteSessionStore& session, std::uint64_t generation,
    const module_events::EventSender& trading_events, const std::string& original_order_id,
    const SliceRecord& record) {
  // Both events are published inside one check, so a change of login cannot fall between them.
  return session.check_session_generation(generation, [&] {
    module_events::publish_event(
        trading_events, "execution_status",
        {{"original_order_id", original_order_id},
         {"result", foundation::json::embed_record(slice_record_json(record))}});
    std::string message = "Reduced margin retry acknowledged; waiting for broker execution.";
    // A warning takes precedence over an error text. A plain success is still typed "warning"
    // below, because acknowledgement does not mean the order was executed.
    if (record.warning) {
      message = *record.warning;
    } else if (record.error) {
      message = *record.error;
    }
    module_events::publish_event(
        trading_events, "notification",
        {{"message", std::move(message)}, {"type", record.success ? "warning" : "error"}});
  });
}

std::expected<void, error::ApiError> publish_retry_exhausted(
    const auth::KiteSessionStore& session, std::uint64_t generation,
    const module_events::EventSender& trading_events) {
  return session.check_session_generation(generation, [&] {
    module_events::publish_event(
        trading_events, "notification",
        {{"message", "Confirmed margin rejection; automatic reduced-quantity retries exhausted."},
         {"type", "error"}});
  });
}

}  // namespace zerodha_backend::trading::execution
