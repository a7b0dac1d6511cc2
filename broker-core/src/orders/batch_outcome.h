// broker_core::orders batch outcome: how every operation that sends several orders reports them
// (one `SliceRecord` per attempted order or failed leg, summed up by a `BatchOutcome`), the same
// for every broker: counts, message and success rule.
//
// Thread safety: plain values and pure functions.
#pragma once

#include "broker-core/src/orders/outcome.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace broker_core::orders {

// One attempted slice, or one leg that failed before it could be sent. Written with its keys
// in declared order; absent optionals as null.
struct SliceRecord {
  std::uint64_t source_index = 0;
  std::uint64_t slice_index = 0;
  std::int64_t quantity = 0;
  std::int64_t requested_quantity = 0;
  std::uint64_t retry_attempts = 0;
  std::optional<std::string> warning;
  bool success = false;
  std::string state;  // "accepted", "rejected" or "unknown"
  std::optional<std::string> order_id;
  std::optional<std::string> appOrderID;  // NOLINT(readability-identifier-naming): wire name
  std::optional<std::string> error;
  friend bool operator==(const SliceRecord&, const SliceRecord&) = default;
};
// The per-slice record under the name the other back ends' batch code reads it by.
using SliceResult = SliceRecord;

struct BatchOutcome {
  bool success = true;
  std::uint64_t total = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::vector<SliceRecord> results;
  std::vector<std::string> order_ids;
  std::string message;
  std::optional<std::string> error;
  friend bool operator==(const BatchOutcome&, const BatchOutcome&) = default;
};

// An acknowledged record: both ids `order_id`, no error, and the reduced-quantity warning
// "Margin retry accepted <quantity> of <requested> requested quantity" when quantity <
// requested.
[[nodiscard]] SliceRecord accepted_record(std::uint64_t source_index, std::uint64_t slice_index,
                                          std::int64_t quantity, std::int64_t requested,
                                          std::uint64_t attempt, std::string order_id);
// A failure record: quantity = requested, no ids, `error` the error's text, `state` the
// mutation state's text ("unknown" for an unknown outcome, "rejected" otherwise).
[[nodiscard]] SliceRecord failed_record(std::uint64_t source_index, std::uint64_t slice_index,
                                        std::int64_t requested, std::string error,
                                        MutationState state);

// Counts the records, collects their order ids in order, takes the first error, builds the
// message "<succeeded> accepted, <failed> failed or uncertain"; success = succeeded > 0 or
// failed = 0. Takes the records over unchanged. Cannot fail.
[[nodiscard]] BatchOutcome summarize_order_batch(std::vector<SliceRecord> records);

// {source_index, slice_index, quantity, requested_quantity, retry_attempts, warning, success,
// state, order_id, appOrderID, error}.
[[nodiscard]] nlohmann::ordered_json slice_record_json(const SliceRecord& record);
// {success, data {total, succeeded, failed, results}, order_ids, message, error}.
[[nodiscard]] nlohmann::ordered_json batch_outcome_json(const BatchOutcome& outcome);
// The same members with every object's keys in ascending byte order (a dynamic object), built
// as such rather than converted from the ordered form: a 1,000-slice reply costs half as much.
[[nodiscard]] nlohmann::json batch_outcome_sorted_json(const BatchOutcome& outcome);

}  // namespace broker_core::orders
