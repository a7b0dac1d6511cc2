/*
 * Answers the trading requests of the local API by calling the client, execution, market and state
 * code and shaping the results as JSON. Mutations are first built as a task that owns its input,
 * then passed to run_detached, which runs them in the shared mutation group and awaits the
 * outcome. The order list and the positions reply are built after dhan_reconcile_snapshot has
 * succeeded, so a failed reconciliation gives its error instead of the cached book. Failures
 * travel as std::unexpected from the first step that fails. The book is shared state: the code
 * here touches its orders and pending intents under trading_mutex and lets that lock go before the
 * next co_await.
 */
#include "dhan-backend/src/routes/trading.h"

#include "broker-core/src/orders/journal.h"
#include "broker-core/src/orders/send.h"
#include "broker-core/src/orders/validation.h"
#include "dhan-backend/src/client/orders.h"
#include "dhan-backend/src/client/sender.h"
#include "dhan-backend/src/execution/batch.h"
#include "dhan-backend/src/execution/intent.h"
#include "dhan-backend/src/execution/modify.h"
#include "dhan-backend/src/execution/order_request.h"
#include "dhan-backend/src/market/payoff.h"
#include "dhan-backend/src/normalize/orders.h"
#include "dhan-backend/src/normalize/positions.h"
#include "dhan-backend/src/state/journal.h"
#include "dhan-backend/src/state/reconcile.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"

#include <mutex>
#include <optional>
#include <utility>

namespace dhan_backend::routes {

namespace rt = foundation::runtime;
namespace bo = broker_core::orders;
namespace br = broker_core::routes;
using foundation::json::json_finite_number;
using foundation::json::plain_decimal;
using nlohmann::json;

namespace {

using Outcome = std::expected<json, std::string>;

// A missing member counts as 0.0. A report that is no object gives the same, since find returns
// end() for other JSON types.
double amount(const json& report, std::string_view key) {
  auto it = report.find(key);
  return it == report.end() ? 0.0 : json_finite_number(*it);
}

// Runs `work` as the task `name` of the back end's mutation group and awaits it.
template <class Result>
rt::Task<Result> run_detached(lib::SharedDhanState state, std::string name, rt::Task<Result> work) {
  // Tasks are kept in named locals and moved into co_await, here and in the routes below, because
  // GCC 12 destroys temporaries passed to a coroutine inside a co_await expression twice.
  auto run = bo::run_mutation_task(state->mutations, std::move(name), std::move(work));
  auto done = co_await std::move(run);
  // Two layers of result meet here: an empty outer one means the group gave no result for the
  // work, while the inner one is the work's own Result and is passed on unchanged, errors
  // included.
  if (!done) co_return std::unexpected(std::string(kMutationInterruptedText));
  co_return std::move(*done);
}

// The hold clearing: the journal is emptied only when every id still held after a fresh
// reconciliation is among the ids the user reviewed.
rt::Task<Outcome> clear_hold(lib::SharedDhanState state, json body) {
  // Held until the coroutine ends, so no other holder of this lock can change orders between the
  // reconciliation, the comparison and the saving of the emptied journal.
  auto held = co_await state->order_mutation_lock.lock();
  const json* listed = foundation::json::find_member(body, "reviewed_correlations");
  if (listed == nullptr || !listed->is_array()) {
    co_return std::unexpected(std::string(kReviewRequiredText));
  }
  auto reviewed = state::dhan_reviewed_correlation_ids(*listed);
  if (!reviewed) co_return std::unexpected(std::move(reviewed.error()));
  auto reconciled = co_await state::dhan_reconcile_snapshot(state);
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  // Read after the reconciliation, so the review is compared with what is still held now. With A
  // and B pending and only A reviewed, the request is refused and the journal stays as it is.
  const auto pending = lib::dhan_pending_unknown_ids(*state);
  if (!bo::review_covers_hold(pending, *reviewed)) {
    co_return std::unexpected(bo::hold_changed_text("Dhan"));
  }
  {
    // The inner block ends the lock before the save below, which takes trading_mutex itself when
    // it serializes the intents.
    std::lock_guard lock(state->trading_mutex);
    state->book.pending_intents.clear();
  }
  // If the save fails, its text is the answer, and the journal in memory stays emptied.
  auto saved = co_await state::dhan_save_pending_intents(state);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return state::dhan_positions_reply(*state);
}

rt::Task<br::DetailedRouteOutcome> cancel_all(lib::SharedDhanState state) {
  // Turns the error of the cancellation into the detailed form the route answers with, inside the
  // task, so that run_detached can carry it as an ordinary Result.
  auto cancelled = co_await execution::dhan_cancel_open_orders(state);
  if (!cancelled) {
    co_return std::unexpected(execution::dhan_cancel_all_error(std::move(cancelled.error())));
  }
  co_return std::move(*cancelled);
}

}  // namespace

json dhan_account_reply(const lib::DhanState& state) {
  const std::string& id = state.settings().client_id;
  // The one configured id serves as both user id and user name, and is given at the top level as
  // well as under "account".
  return json{{"account", {{"account_type", "client"}, {"user_id", id}, {"user_name", id}}},
              {"account_type", "client"},
              {"success", true},
              {"user_id", id}};
}

std::expected<json, std::string> dhan_funds_reply(const json& report, std::string_view client_id) {
  // Ownership is settled before an amount is read. The id is compared as text, and a report
  // without dhanClientId has an empty owner, which does not match a non-empty client_id.
  const std::string owner = report.is_object() && report.contains("dhanClientId")
                                ? normalize::dhan_json_text(report["dhanClientId"])
                                : std::string();
  if (owner != client_id) return std::unexpected(std::string(kBalanceOtherAccountText));
  const double utilized = amount(report, "utilizedAmount");
  // Dhan's own spelling.
  const double available = amount(report, "availabelBalance");
  const double collateral = amount(report, "collateralAmount");
  const double sod = amount(report, "sodLimit");
  // Net is the free balance plus what is in use: 7500 available and 2500 utilized give Net 10000
  // and MarginUsed 2500, so subtracting one from the other yields the available amount again.
  // Members with literal values do not depend on the report.
  json limits{{"AdhocMargin", "0"},
              {"BoardLotLimit", ""},
              {"Category", "DHAN"},
              {"CollateralValue", plain_decimal(collateral)},
              {"EntityId", std::string(client_id)},
              {"ExposureMarginPrsnt", "0"},
              {"MarginUsed", plain_decimal(utilized)},
              {"MarginVarPrsnt", "0"},
              {"Net", plain_decimal(available + utilized)},
              {"NotionalCash", plain_decimal(sod)},
              {"PremiumPrsnt", "0"},
              {"RealizedMtomPrsnt", "0"},
              {"SpanMarginPrsnt", "0"},
              {"SpecialMarginPrsnt", "0"},
              {"UnrealizedMtomPrsnt", "0"},
              {"stCode", 0},
              {"stat", "success"}};
  return json{{"data", std::move(limits)}, {"success", true}};
}

rt::Task<Outcome> dhan_balance(DhanRouteContext context) {
  auto sent = client::dhan_send_request(
      client::DhanRequest(context.state->client, client::DhanMethod::Get, "/fundlimit"));
  auto report = co_await std::move(sent);
  if (!report) co_return std::unexpected(std::move(report.error()));
  co_return dhan_funds_reply(*report, context.state->settings().client_id);
}

rt::Task<Outcome> dhan_margin(DhanRouteContext context) {
  // Points into context.body, which lives in the coroutine frame across the awaits below; the body
  // must not be moved from or changed while the loop runs.
  const json* orders = nullptr;
  if (context.body.is_object()) {
    if (auto it = context.body.find("orders");
        it != context.body.end() && it->is_array() && !it->empty() && it->size() <= 100) {
      orders = &*it;
    }
  }
  if (orders == nullptr) co_return std::unexpected(std::string(kMarginCountText));
  const auto& state = context.state;
  json data = json::array();
  // Each leg is checked and sent before the next is looked at, so an invalid third leg is found
  // only after two calls to Dhan. The rows gathered so far are then dropped with the error.
  for (const auto& leg : *orders) {
    if (!leg.is_object() && !leg.is_array()) {
      co_return std::unexpected(std::string(kMarginIntentText));
    }
    auto intent = execution::dhan_order_intent_from_json(leg);
    // The parser's own error is replaced by one fixed text, whereas catalog, validation and
    // sending errors below keep theirs.
    if (!intent) co_return std::unexpected(std::string(kMarginIntentText));
    auto instrument = lib::dhan_catalog_instrument(*state, intent->instrument_token);
    if (!instrument) co_return std::unexpected(std::move(instrument.error()));
    auto checked = bo::validate_order_intent(*intent, normalize::dhan_kite_instrument(*instrument));
    if (!checked) co_return std::unexpected(bo::api_error_text(checked.error()));
    json body =
        execution::dhan_build_order_request(*intent, *instrument, state->settings().client_id, "");
    auto sent = client::dhan_send_request(
        client::DhanRequest(std::nullopt, client::DhanMethod::Post, state->client,
                            "/margincalculator", std::move(body), std::nullopt, false));
    auto answer = co_await std::move(sent);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // An answer that is no object gives a row of zeros, not an error, so data keeps one row per
    // leg in the order of the request.
    const bool object = answer->is_object();
    const auto read = [&](std::string_view key) { return object ? amount(*answer, key) : 0.0; };
    data.push_back(json{{"brokerage", read("brokerage")},
                        {"exposure", read("exposureMargin")},
                        {"span", read("spanMargin")},
                        {"total", read("totalMargin")}});
  }
  co_return json{{"data", std::move(data)}, {"success", true}};
}

rt::Task<br::DetailedRouteOutcome> dhan_place_orders_route(DhanRouteContext context) {
  auto state = context.state;
  // Built before state is moved into run_detached; the other way round the batch would receive a
  // moved-from handle. The body moves into the task, which then does not depend on the request's
  // context.
  auto batch = execution::dhan_place_order_batch(state, std::move(context.body));
  auto run = run_detached(std::move(state), "dhan order batch", std::move(batch));
  co_return co_await std::move(run);
}

rt::Task<br::DetailedRouteOutcome> dhan_cancel_all_route(DhanRouteContext context) {
  auto state = context.state;
  auto work = cancel_all(state);
  auto run = run_detached(std::move(state), "dhan cancel all orders", std::move(work));
  co_return co_await std::move(run);
}

rt::Task<Outcome> dhan_cancel_order_route(DhanRouteContext context) {
  // Must precede the move below, which hands the parameter to the task.
  if (!client::dhan_valid_order_id(context.parameter)) {
    co_return std::unexpected(std::string(client::kInvalidOrderIdText));
  }
  auto state = context.state;
  auto work = client::dhan_cancel_order(state, std::move(context.parameter));
  auto run = run_detached(std::move(state), "dhan cancel order", std::move(work));
  co_return co_await std::move(run);
}

rt::Task<Outcome> dhan_modify_order_route(DhanRouteContext context) {
  if (!client::dhan_valid_order_id(context.parameter)) {
    co_return std::unexpected(std::string(client::kInvalidOrderIdText));
  }
  auto state = context.state;
  auto work =
      execution::dhan_modify_order(state, std::move(context.parameter), std::move(context.body));
  auto run = run_detached(std::move(state), "dhan modify order", std::move(work));
  co_return co_await std::move(run);
}

json dhan_orders_reply(const lib::DhanState& state) {
  json orders = json::array();
  {
    // Each record is copied into the reply under the lock, so the reply stays unaffected by later
    // changes of the cache.
    std::lock_guard lock(state.trading_mutex);
    // The cache is keyed by order id, so this is already in ascending byte order.
    for (const auto& [id, order] : state.book.orders) orders.push_back(*order);
  }
  return json{{"orders", std::move(orders)}, {"success", true}};
}

rt::Task<Outcome> dhan_orders_route(DhanRouteContext context) {
  // The lock is taken anew for the reply, so updates that arrive after the reconciliation can
  // already show in it.
  auto reconciled = co_await state::dhan_reconcile_snapshot(context.state);
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  co_return dhan_orders_reply(*context.state);
}

rt::Task<Outcome> dhan_positions_route(DhanRouteContext context) {
  auto reconciled = co_await state::dhan_reconcile_snapshot(context.state);
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  co_return state::dhan_positions_reply(*context.state);
}

rt::Task<Outcome> dhan_refresh_positions_route(DhanRouteContext context) {
  auto state = context.state;
  auto work = clear_hold(state, std::move(context.body));
  auto run = run_detached(std::move(state), "dhan clear order hold", std::move(work));
  co_return co_await std::move(run);
}

rt::Task<Outcome> dhan_payoff_route(DhanRouteContext context) {
  // An absent expiry stays nullopt, which payoff can tell from an expiry that was given but is
  // empty.
  std::optional<std::string> expiry;
  if (auto it = context.query.find("expiry"); it != context.query.end()) expiry = it->second;
  co_return market::dhan_compute_payoff(*context.state, query_text(context.query, "underlying"),
                                        std::move(expiry));
}

rt::Task<Outcome> dhan_order_history_route(DhanRouteContext context) {
  if (!client::dhan_valid_order_id(context.parameter)) {
    co_return std::unexpected(std::string(client::kInvalidOrderIdText));
  }
  auto fetched = co_await client::dhan_fetch_order(context.state, std::move(context.parameter));
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // Dhan keeps no history of an order's states to fetch: the current record is the one entry.
  co_return json{{"data", json::array({std::move(*fetched)})}, {"success", true}};
}

}  // namespace dhan_backend::routes
