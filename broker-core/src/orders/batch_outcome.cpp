/*
 * Turns the result of each order slice into a record, sums the records into one outcome and writes
 * that outcome as JSON. Records come from accepted_record or failed_record, the whole list goes to
 * summarize_order_batch, and its result goes to one of the two outcome writers. Both writers run
 * batch_outcome_as, which picks the row builder by JSON type: slice_record_as for declared key
 * order, sorted_slice_record for byte order. A member added to SliceRecord therefore has to be
 * added to both row builders.
 */
#include "broker-core/src/orders/batch_outcome.h"

#include "foundation/src/json/fixed_members.h"

#include <cassert>
#include <type_traits>
#include <utility>

namespace broker_core::orders {

namespace {

template <class Json>
Json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// The ordered form: an ordered_json keeps the members in the order written here.
template <class Json>
Json slice_record_as(const SliceRecord& r) {
  Json j = Json::object();
  j["source_index"] = r.source_index;
  j["slice_index"] = r.slice_index;
  j["quantity"] = r.quantity;
  j["requested_quantity"] = r.requested_quantity;
  j["retry_attempts"] = r.retry_attempts;
  j["warning"] = optional_text<Json>(r.warning);
  j["success"] = r.success;
  j["state"] = r.state;
  j["order_id"] = optional_text<Json>(r.order_id);
  j["appOrderID"] = optional_text<Json>(r.appOrderID);
  j["error"] = optional_text<Json>(r.error);
  return j;
}

// The sorted form: a copy of the record's shape with each value set in the members' byte order
// (foundation/src/json/fixed_members.h).
nlohmann::json sorted_slice_record(const SliceRecord& r) {
  // Built once, on the first call, and then copied for each record, so the key list is not set up
  // again for every row.
  static const nlohmann::json shape = foundation::json::fixed_members_shape(
      {"appOrderID", "error", "order_id", "quantity", "requested_quantity", "retry_attempts",
       "slice_index", "source_index", "state", "success", "warning"});
  nlohmann::json j = shape;
  foundation::json::FixedMembers members(j);
  // The calls follow the order of the key list above; a new member goes into both at the same
  // place, for example "requested_quantity" before "retry_attempts" because q sorts before t.
  members.put("appOrderID", optional_text<nlohmann::json>(r.appOrderID));
  members.put("error", optional_text<nlohmann::json>(r.error));
  members.put("order_id", optional_text<nlohmann::json>(r.order_id));
  members.put("quantity", r.quantity);
  members.put("requested_quantity", r.requested_quantity);
  members.put("retry_attempts", r.retry_attempts);
  members.put("slice_index", r.slice_index);
  members.put("source_index", r.source_index);
  members.put("state", r.state);
  members.put("success", r.success);
  members.put("warning", optional_text<nlohmann::json>(r.warning));
  assert(members.done());
  return j;
}

template <class Json>
Json batch_outcome_as(const BatchOutcome& o) {
  Json results = Json::array();
  // The JSON type has no reserve of its own, so the rows are added through the array inside it.
  // The reference is used only before `results` is moved into `data`.
  auto& rows = results.template get_ref<typename Json::array_t&>();
  rows.reserve(o.results.size());
  for (const auto& r : o.results) {
    if constexpr (std::is_same_v<Json, nlohmann::json>) {
      rows.push_back(sorted_slice_record(r));
    } else {
      rows.push_back(slice_record_as<Json>(r));
    }
  }
  // One sequence of assignments serves both forms: ordered_json keeps it, while nlohmann::json
  // sorts its keys by itself.
  Json data = Json::object();
  data["total"] = o.total;
  data["succeeded"] = o.succeeded;
  data["failed"] = o.failed;
  data["results"] = std::move(results);
  Json j = Json::object();
  j["success"] = o.success;
  j["data"] = std::move(data);
  j["order_ids"] = o.order_ids;
  j["message"] = o.message;
  j["error"] = optional_text<Json>(o.error);
  return j;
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
  // Only a reduced quantity gets a warning: 75 accepted of 100 gives "Margin retry accepted 75 of
  // 100 requested quantity", and 100 of 100 leaves it null.
  if (quantity < requested) {
    r.warning = "Margin retry accepted " + std::to_string(quantity) + " of " +
                std::to_string(requested) + " requested quantity";
  }
  r.success = true;
  r.state = "accepted";
  // The copy has to come before the move on the next line, which leaves `order_id` without a
  // dependable value.
  r.appOrderID = order_id;
  r.order_id = std::move(order_id);
  return r;
}

SliceRecord failed_record(std::uint64_t source_index, std::uint64_t slice_index,
                          std::int64_t requested, std::string error, MutationState state) {
  // Success, retry count, warning and both ids keep their defaults, so a failed record reports
  // false, 0 and nulls for them.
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
    // Ids are collected by presence, not by success, so `order_ids` need not line up with
    // `results` by index.
    if (r.order_id) o.order_ids.push_back(*r.order_id);
    if (r.error && !o.error) o.error = r.error;
  }
  // Taken as the remainder, so a record in the "unknown" state counts here as well, which is why
  // the message says "failed or uncertain". Three records with two successes give "2 accepted, 1
  // failed or uncertain".
  o.failed = o.total - o.succeeded;
  o.message = std::to_string(o.succeeded) + " accepted, " + std::to_string(o.failed) +
              " failed or uncertain";
  // One accepted order makes the batch a success even if others failed. An empty batch has 0
  // failed and so is a success too.
  o.success = o.succeeded > 0 || o.failed == 0;
  // Moved last, because the count and the loop above still read `records`; ids and the error were
  // copied out so that the rows stay whole.
  o.results = std::move(records);
  return o;
}

nlohmann::ordered_json slice_record_json(const SliceRecord& r) {
  return slice_record_as<nlohmann::ordered_json>(r);
}

nlohmann::ordered_json batch_outcome_json(const BatchOutcome& o) {
  return batch_outcome_as<nlohmann::ordered_json>(o);
}

nlohmann::json batch_outcome_sorted_json(const BatchOutcome& o) {
  return batch_outcome_as<nlohmann::json>(o);
}

}  // namespace broker_core::orders
