#include "broker-core/src/orders/batch_outcome.h"

#include <utility>

namespace broker_core::orders {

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
                          std::int64_t requested, std::string error, MutationState state) {
  SliceRecord r;
  r.source_index = source_index;
  r.slice_index = slice_index;
  r.quantity = requested;
  r.requested_quantity = requested;
  r.state = mutation_state_text(state);
  r.error = std::move(error);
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

}  // namespace broker_core::orders
