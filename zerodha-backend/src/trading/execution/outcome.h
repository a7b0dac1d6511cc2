// zerodha_backend::trading::execution outcome: how every operation that sends several orders
// reports them (one `SliceRecord` per attempted order or failed leg, summed up by a
// `BatchOutcome`), and the events with which the margin-rejection retry reports later results.
//
// The Dhan and Fyers back ends summarise their own records with `summarize_order_batch`, so
// counts, message and success rule are the same for every broker.
//
// Thread safety: plain values and pure functions, except the two publishers, which take the
// Kite session lock for the generation check and publish under it.
#pragma once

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
// A failure record: quantity = requested, no ids, `error` the error's text, state "unknown" for
// UnknownOutcome and "rejected" otherwise.
[[nodiscard]] SliceRecord failed_record(std::uint64_t source_index, std::uint64_t slice_index,
                                        std::int64_t requested, const error::ApiError& error);

// Counts the records, collects their order ids in order, takes the first error, builds the
// message "<succeeded> accepted, <failed> failed or uncertain"; success = succeeded > 0 or
// failed = 0. Takes the records over unchanged. Cannot fail.
[[nodiscard]] BatchOutcome summarize_order_batch(std::vector<SliceRecord> records);

// {source_index, slice_index, quantity, requested_quantity, retry_attempts, warning, success,
// state, order_id, appOrderID, error}.
[[nodiscard]] nlohmann::ordered_json slice_record_json(const SliceRecord& record);
// {success, data {total, succeeded, failed, results}, order_ids, message, error}.
[[nodiscard]] nlohmann::ordered_json batch_outcome_json(const BatchOutcome& outcome);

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
