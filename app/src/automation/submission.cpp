/*
 * Turns a plan into one batch request to the local API and reads the reply back into a submission
 * whose unknown flag says whether the outcome is certain. submit_automation_orders builds every
 * order first, then checks the count, sends once, and looks for a refusal of the whole batch
 * before it reads single results. The flag starts out true and is cleared only where the code can
 * show what happened, so each early return after the checks leaves the outcome unknown.
 * apply_order_results then decides the flag from the result list and collects the order ids.
 */
#include "app/src/automation/submission.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/src/automation/local_api.h"
#include "broker-core/src/orders/send.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/text/ascii.h"
#include "quennovar-backend/src/api/orders.h"
#include "zerodha-backend/src/trading/execution/batch_limits.h"

namespace app::automation {

namespace rt = foundation::runtime;
using foundation::json::find_member;
using foundation::json::is_true;

namespace {

constexpr std::string_view kOrdersPath = "/api/trading/orders";

// Member `key` of `object` when it is an object.
const nlohmann::json* object_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = find_member(object, key);
  return v && v->is_object() ? v : nullptr;
}

// An exchange outside these two groups yields nothing, which makes the order unbuildable and keeps
// the whole plan from being sent.
std::optional<std::string> batch_exchange(std::string_view exchange) {
  const std::string upper = foundation::text::upper_ascii(exchange);
  if (upper == "NSE_FO" || upper == "NSEFO" || upper == "NFO") return "NFO";
  if (upper == "BSE_FO" || upper == "BSEFO" || upper == "BFO") return "BFO";
  return std::nullopt;
}

// A non-negative JSON integer below `limit`.
std::optional<std::uint64_t> source_index(const nlohmann::json& result, std::size_t limit) {
  const nlohmann::json* v = find_member(result, "source_index");
  if (!v) return std::nullopt;
  std::uint64_t index = 0;
  // The JSON library stores integers as signed or unsigned, and a non-negative value can arrive as
  // either, so both are accepted. A fraction or a text is not.
  if (v->is_number_unsigned()) {
    index = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    index = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  // The caller uses the index directly on a vector of `limit` elements, so for two planned orders
  // only 0 and 1 pass.
  if (index >= limit) return std::nullopt;
  return index;
}

// Unknown is the starting state, so a path that returns early without deciding the outcome reports
// it as uncertain.
Submission new_submission(Plan plan) {
  Submission s;
  s.entry_stopped = false;
  s.pending.unknown = true;
  s.plan = std::move(plan);
  return s;
}

// What the plan cannot be sent for, before anything is built.
std::optional<NotSent> count_refusal(std::size_t orders, std::uint8_t broker) {
  if (orders == 0) return NotSent::NoOrders;
  if (orders > batch_order_limit(broker)) return NotSent::TooManyOrders;
  return std::nullopt;
}

// Clears the flag because no request was made, so no order can exist from this plan.
OrderSubmission not_sent(Submission submission, NotSent why) {
  submission.pending.unknown = false;
  return OrderSubmission{std::move(submission), why};
}

}  // namespace

std::size_t batch_order_limit(std::uint8_t broker) {
  // The Zerodha back end refuses a batch of more legs whole; the Kotak back end takes what the
  // front door lets through, and so do the others until their own batches say otherwise.
  if (broker == static_cast<std::uint8_t>(BrokerKind::Zerodha)) {
    return zerodha_backend::trading::execution::kMaxBatchLegs;
  }
  return quennovar_backend::api::kMaxOrdersPerBatch;
}

// Yields nothing rather than a guessed order when exchange, quantity or product does not fit.
// Product is compared exactly, while the exchange ignores ASCII case.
std::optional<nlohmann::json> build_automation_order(const Order& order, const Settings& settings) {
  auto exchange = batch_exchange(order.exchange);
  if (!exchange || order.quantity < 1) return std::nullopt;
  if (order.product != "MIS" && order.product != "CNC" && order.product != "NRML") {
    return std::nullopt;
  }
  const nlohmann::json& execution = settings.execution;

  std::string validity = "DAY";
  if (const nlohmann::json* defaults = object_member(execution, "orderDefaults")) {
    const std::string* tif = foundation::json::string_member(*defaults, "timeInForce");
    if (tif && *tif == "IOC") validity = "IOC";
  }
  // A default-constructed JSON value is null, and that is what the order carries when the setting
  // is off or missing.
  nlohmann::json freeze_limits;
  if (is_true(find_member(execution, "freezeLimitEnabled"))) {
    if (const nlohmann::json* limits = find_member(execution, "freezeLimits")) {
      freeze_limits = *limits;
    }
  }
  nlohmann::json protection;
  if (const nlohmann::json* mp = object_member(execution, "marketProtection")) {
    if (is_true(find_member(*mp, "enabled"))) {
      if (const nlohmann::json* pct = find_member(*mp, "percentage")) protection = *pct;
    }
  }

  // A dynamic object: its members are written in ascending order of their names.
  nlohmann::json out = nlohmann::json::object();
  out["exchange"] = std::move(*exchange);
  out["exit_position"] = order.exit;
  out["freeze_limits"] = std::move(freeze_limits);
  out["instrument_token"] = order.token;
  out["market_protection_pct"] = std::move(protection);
  out["order_type"] = "MARKET";
  out["price"] = 0;
  out["product"] = order.product;
  out["quantity"] = order.quantity;
  out["transaction_type"] = order.buy ? "BUY" : "SELL";
  out["validity"] = std::move(validity);
  return out;
}

rt::Task<OrderSubmission> submit_automation_orders(Plan plan, LocalApiContext context,
                                                   Settings settings) {
  Submission submission = new_submission(std::move(plan));
  const std::vector<Order>& orders = submission.plan.orders;

  nlohmann::json legs = nlohmann::json::array();
  for (const Order& order : orders) {
    auto leg = build_automation_order(order, settings);
    // One unbuildable order stops the whole plan, so a multi-leg plan is not sent in part. This
    // runs before the count check and therefore names the reason when both apply.
    if (!leg) co_return not_sent(std::move(submission), NotSent::UnbuildableOrder);
    legs.push_back(std::move(*leg));
  }
  if (auto refusal = count_refusal(orders.size(), context.broker)) {
    co_return not_sent(std::move(submission), *refusal);
  }
  const bool exits =
      std::any_of(orders.begin(), orders.end(), [](const Order& o) { return o.exit; });
  nlohmann::json body = nlohmann::json::object();
  body["cancel_all_orders_first"] =
      exits && is_true(find_member(settings.execution, "cancelAllOrdersBeforeExit"));
  body["orders"] = std::move(legs);

  // A request that cannot be made is a failed request: its outcome stays unknown.
  auto request = local_api_request(context, "POST", kOrdersPath);
  if (!context.http || !request) co_return OrderSubmission{std::move(submission), std::nullopt};
  request->json_text(foundation::json::write(body));
  request->timeout = context.limits.batch;
  auto reply = co_await broker_core::orders::send_mutation_once(*context.http, std::move(*request));
  // A missing reply does not show that the orders were not placed, so the flag stays true.
  if (!reply) co_return OrderSubmission{std::move(submission), std::nullopt};

  auto parsed = foundation::json::parse(reply->body);
  if (!parsed) co_return OrderSubmission{std::move(submission), std::nullopt};
  // Comes before the results are read, because a refusal without `data.results` would otherwise
  // end as an unknown outcome.
  if (auto refusal = batch_refusal_text(reply->status, *parsed)) {
    submission.pending.unknown = false;
    co_return OrderSubmission{std::move(submission), std::nullopt, std::move(refusal)};
  }
  const nlohmann::json* data = object_member(*parsed, "data");
  const nlohmann::json* results = data ? find_member(*data, "results") : nullptr;
  if (!results || !results->is_array()) {
    co_return OrderSubmission{std::move(submission), std::nullopt};
  }
  const auto& list = results->get_ref<const nlohmann::json::array_t&>();
  co_return OrderSubmission{apply_order_results(std::move(submission), list), std::nullopt};
}

std::optional<std::string> batch_refusal_text(int status, const nlohmann::json& body) {
  if (status < 400 || status > 499 || !body.is_object()) return std::nullopt;
  if (const nlohmann::json* data = object_member(body, "data")) {
    const nlohmann::json* results = find_member(*data, "results");
    // Any result that is present means single orders may have been handled, so the reply is not a
    // refusal of the whole batch. A `results` member that is not an array also rules it out.
    if (results && !(results->is_array() && results->empty())) return std::nullopt;
  }
  // An empty `error` text falls through to `message`; without either text the status alone does
  // not count as a refusal.
  for (std::string_view key : {"error", "message"}) {
    const std::string* text = foundation::json::string_member(body, key);
    if (text && !text->empty()) return *text;
  }
  return std::nullopt;
}

// Example with two planned orders: ids A and B accepted for index 0 and a rejection for index 1
// give ids A, B, both from order 0, and a known outcome. Without the result for index 1 the
// outcome is unknown.
Submission apply_order_results(Submission submission, std::span<const nlohmann::json> results) {
  if (results.empty()) {
    submission.pending.unknown = true;
    return submission;
  }
  const std::size_t planned = submission.plan.orders.size();
  std::vector<bool> reported(planned, false);
  bool uncertain = false;
  for (const nlohmann::json& result : results) {
    const auto index = source_index(result, planned);
    // Marked before the state is read, so a rejected result also counts as a report on its order.
    if (index) reported[*index] = true;
    const std::string* state = foundation::json::string_member(result, "state");
    if (!state) {
      uncertain = true;
      continue;
    }
    if (*state == "rejected") continue;
    if (*state != "accepted" && *state != "acknowledged") {
      uncertain = true;
      continue;
    }
    auto id = order_result_id(result);
    if (!id) {
      uncertain = true;
      continue;
    }
    if (index) {
      // For a repeated id the later index replaces the earlier one, while the id list below keeps
      // both entries.
      submission.sources.insert_or_assign(*id, *index);
    } else {
      // The id is still kept below, since the order was accepted even though its planned order
      // cannot be named.
      uncertain = true;
    }
    auto& ids = submission.pending.ids;
    // The search must come before the append, or each id would find itself and every outcome would
    // be uncertain.
    if (std::find(ids.begin(), ids.end(), *id) != ids.end()) uncertain = true;
    ids.push_back(std::move(*id));
  }
  // A planned order that no result names was not reported on: it may still be working.
  if (std::find(reported.begin(), reported.end(), false) != reported.end()) uncertain = true;
  // Assigned in both directions: this is where the initial true becomes false once every result
  // and planned order is accounted for.
  submission.pending.unknown = uncertain;
  return submission;
}

}  // namespace app::automation
