// app::automation submission: a plan's orders sent to the local API as one order batch (POST
// /api/trading/orders), and the batch result read back into a `Submission`: the broker order ids
// created, the planned order each belongs to, and whether the outcome is certain.
//
// Each planned order becomes one order object of exactly eleven members, written in alphabetical
// order: exchange ("NFO" for NSE_FO, NSEFO or NFO, "BFO" for BSE_FO, BSEFO or BFO, compared with
// ASCII letters upper-cased), exit_position, freeze_limits (the settings' execution.freezeLimits
// when execution.freezeLimitEnabled is true, else null), instrument_token, market_protection_pct
// (execution.marketProtection.percentage when its `enabled` is true, else null), order_type
// "MARKET", price 0 (an integer), product (exactly MIS, CNC or NRML), quantity (at least 1),
// transaction_type (BUY or SELL) and validity ("IOC" only for execution.orderDefaults.timeInForce
// exactly "IOC", else "DAY"). The body is {"cancel_all_orders_first", "orders"}; the first is true
// when execution.cancelAllOrdersBeforeExit is true and some planned order exits.
//
// Nothing is sent, and the submission comes back with no ids and `unknown` false, when the plan
// has no order, when one of its orders cannot be built, or when it holds more orders than the
// active back end takes in one batch (the Zerodha back end refuses more than 100 legs whole; the
// front door more than 1000): such a plan could only be refused. Otherwise the batch is sent
// once, on the runtime loop's client with the batch limit as its deadline and marked to reach
// the server at most once (the HTTP library never writes it a second time, not even when a
// kept-alive connection dies under it). The back ends run a batch they have begun to its end
// whatever becomes of the request, so a request that failed or timed out, a reply that is not
// JSON and a reply without `data.results` all leave the outcome unknown, except a refusal of the
// whole batch before anything was sent (a 4xx status with a refusal text and no result, also one
// refused because an earlier outcome is unknown): that outcome is known, nothing was placed, and
// the text comes back in `refused`. `success` is not read: a refusal that still carries results
// is read like any reply.
//
// Reading the results: the outcome is certain only when every result is "rejected", or
// "accepted"/"acknowledged" with an id of its own and a `source_index` naming a planned order,
// and every planned order is named by the `source_index` of some result (results are per slice:
// a planned order may have several, and one with none was not reported on). Accepted ids are
// kept in result order, a repeated one twice, with the planned order each came from.
//
// Thread safety: pure functions, and a coroutine that owns its arguments and holds no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "app/src/automation/journal.h"
#include "app/src/automation/order_reports.h"
#include "app/src/automation/settings.h"
#include "app/src/automation/state.h"
#include "foundation/src/runtime/runtime.h"

namespace app::automation {

struct OrderSubmission {
  Submission submission;
  std::optional<NotSent> not_sent;  // empty: the batch request was made
  // The back end's text when it refused the whole batch before sending anything (the
  // submission then has no ids and a known outcome).
  std::optional<std::string> refused;
};

// The refusal text of a batch reply that refused the whole batch before anything was sent: a
// status in 400..499 whose JSON object names no result (`data.results` absent or empty) and
// carries a non-empty `error` (or else `message`) text. Nothing for any other reply.
[[nodiscard]] std::optional<std::string> batch_refusal_text(int status, const nlohmann::json& body);

// The most orders one batch of the back end of `broker` (a BrokerKind index) takes.
[[nodiscard]] std::size_t batch_order_limit(std::uint8_t broker);

// The order object of `order` (see the top), or nothing when it cannot be built.
[[nodiscard]] std::optional<nlohmann::json> build_automation_order(const Order& order,
                                                                   const Settings& settings);

// Sends the plan (see the top). Always yields a submission: `pending` with the accepted ids and
// the outcome, `plan` a copy of `plan`, `sources`, `entry_stopped` false.
[[nodiscard]] foundation::runtime::Task<OrderSubmission> submit_automation_orders(
    Plan plan, LocalApiContext context, Settings settings);

// `submission` with `pending` and `sources` filled from a batch's `results` (see the top); an
// empty list leaves the outcome unknown.
[[nodiscard]] Submission apply_order_results(Submission submission,
                                             std::span<const nlohmann::json> results);

// The broker order id of a batch result: read as an order book record's id is.
[[nodiscard]] inline std::optional<std::string> order_result_id(const nlohmann::json& result) {
  return order_record_id(result);
}

}  // namespace app::automation
