#include "zerodha-backend/src/trading/execution/outcome.h"

#include "foundation/src/json/json.h"
#include "zerodha-backend/src/auth/session.h"

#include <utility>

namespace zerodha_backend::trading::execution {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

SliceRecord accepted_record(std::uint64_t source_index, std::uint64_t slice_index,
                            std::int64_t quantity, std::int64_t requested, std::uint64_t attempt,
                            std::string order_id) {
  SliceRecord r;
  r.source_index = source_index;
  r.slice_index = slice_index;
  r.quantity = quantity;
  r.requested_quantity = requested;
  r.retry_attempts = attempt;
  if (quantity < requested) {
    r.warning = "Margin retry accepted " + std::to_string(quantity) + " of " +
                std::to_string(requested) + " requested quantity";
  }
  r.success = true;
  r.state = "accepted";
  r.appOrderID = order_id;
  r.order_id = std::move(order_id);
  return r;
}

SliceRecord failed_record(std::uint64_t source_index, std::uint64_t slice_index,
                          std::int64_t requested, const error::ApiError& error) {
  SliceRecord r;
  r.source_index = source_index;
  r.slice_index = slice_index;
  r.quantity = requested;
  r.requested_quantity = requested;
  r.state = broker_core::orders::mutation_state_text(error::failed_mutation(error).state());
  r.error = error::api_error_text(error);
  return r;
}

BatchOutcome summarize_order_batch(std::vector<SliceRecord> records) {
  BatchOutcome o;
  o.total = records.size();
  for (const auto& r : records) {
    if (r.success) ++o.succeeded;
    if (r.order_id) o.order_ids.push_back(*r.order_id);
    if (r.error && !o.error) o.error = r.error;
  }
  o.failed = o.total - o.succeeded;
  o.message = std::to_string(o.succeeded) + " accepted, " + std::to_string(o.failed) +
              " failed or uncertain";
  o.success = o.succeeded > 0 || o.failed == 0;
  o.results = std::move(records);
  return o;
}

nlohmann::ordered_json slice_record_json(const SliceRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["source_index"] = r.source_index;
  j["slice_index"] = r.slice_index;
  j["quantity"] = r.quantity;
  j["requested_quantity"] = r.requested_quantity;
  j["retry_attempts"] = r.retry_attempts;
  j["warning"] = optional_text(r.warning);
  j["success"] = r.success;
  j["state"] = r.state;
  j["order_id"] = optional_text(r.order_id);
  j["appOrderID"] = optional_text(r.appOrderID);
  j["error"] = optional_text(r.error);
  return j;
}

nlohmann::ordered_json batch_outcome_json(const BatchOutcome& o) {
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& r : o.results) results.push_back(slice_record_json(r));
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["total"] = o.total;
  data["succeeded"] = o.succeeded;
  data["failed"] = o.failed;
  data["results"] = std::move(results);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["success"] = o.success;
  j["data"] = std::move(data);
  j["order_ids"] = o.order_ids;
  j["message"] = o.message;
  j["error"] = optional_text(o.error);
  return j;
}

std::expected<void, error::ApiError> publish_retry_result(
    const auth::KiteSessionStore& session, std::uint64_t generation,
    const module_events::EventSender& trading_events, const std::string& original_order_id,
    const SliceRecord& record) {
  return session.check_session_generation(generation, [&] {
    module_events::publish_event(
        trading_events, "execution_status",
        {{"original_order_id", original_order_id},
         {"result", foundation::json::embed_record(slice_record_json(record))}});
    std::string message = "Reduced margin retry acknowledged; waiting for broker execution.";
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
