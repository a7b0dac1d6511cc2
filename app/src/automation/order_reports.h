// app::automation order reports: what the engine learns of its orders from the broker's order
// book as the local API returns it, one JSON object per broker order, in the common Kite-style
// keys or in Kotak's short keys.
//
// Keys read (the second only as the rules below say):
//   order id         "order_id", else "nOrdNo" when "order_id" is absent: a non-empty string, or a
//                    non-negative integer taken as its decimal text;
//   status           "status", else "ordSt" when "status" is absent or not a string;
//   filled quantity  "filled_quantity", else "fldQty" when "filled_quantity" is absent: an
//                    integer, or a string of digits with an optional leading "+" or "-"; anything
//                    else, and any result below 1, counts as 0;
//   average price    "average_price", else "avgPrc" when "average_price" is absent: a number, or a
//                    string that parses as a decimal number (not trimmed); it counts only when it
//                    is finite and above 0.
// Terminal statuses, compared after trimming ASCII white space at both ends and upper-casing
// ASCII letters: FILLED, EXPIRED, COMPLETE, CANCELED, REJECTED, COMPLETED, CANCELLED.
//
// A malformed record never fails a reader: it has no id, is not terminal, fills nothing or has
// no price. A value that is not an object is such a record.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/src/automation/journal.h"

namespace app::automation {

// The fills of one planned order of a submission's plan.
struct FillSummary {
  std::int64_t filled_quantity = 0;  // summed over its broker orders; saturates, never negative
  double filled_value = 0.0;         // sum of filled units times average price (0 when unknown)
  friend bool operator==(const FillSummary&, const FillSummary&) = default;
};

// The record's order id (rules at the top), or nothing.
[[nodiscard]] std::optional<std::string> order_record_id(const nlohmann::json& record);

[[nodiscard]] bool is_terminal_order_status(const nlohmann::json& record);

// Filled units of the record, 0 or more.
[[nodiscard]] std::int64_t order_filled_quantity(const nlohmann::json& record);

// The average fill price when it is a positive finite number, otherwise nothing.
[[nodiscard]] std::optional<double> order_average_price(const nlohmann::json& record);

// One summary per planned order of `submission.plan.orders`, in plan order. Each entry of
// `sources` whose index is below the number of planned orders adds the first record of `book`
// (in book order) with that id and a terminal status; an id with no such record adds nothing.
[[nodiscard]] std::vector<FillSummary> parse_order_report(const Submission& submission,
                                                          std::span<const nlohmann::json> book);

// True when every id of `pending` has, somewhere in `book`, a record with that id and a terminal
// status; false when `pending.unknown` is set, when it has no ids or when the book is empty.
[[nodiscard]] bool all_pending_orders_terminal(const Pending& pending,
                                               std::span<const nlohmann::json> book);

}  // namespace app::automation
