/*
 * Places batches of orders and exits positions. A batch is decoded in the request and then runs in
 * a task that holds the exit registry's lock through an optional cancel sweep, a check of the exit
 * legs against the room their positions leave, the execution, and the recording of what was
 * placed. The exit route spawns and joins its work in the same way but leaves all the steps to the
 * exits module. A batch can be refused with an error or with a ready JSON reply whose `success` is
 * false.
 */
#include "revud-iri-diradad/src/trading/routes/place_orders.h"

#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/extract.h"
#include "revud-iri-diradad/src/trading/batch/cancel_first.h"
#include "revud-iri-diradad/src/trading/batch/execute.h"
#include "revud-iri-diradad/src/trading/exits/exits.h"
#include "revud-iri-diradad/src/trading/orders/enums.h"
#include "revud-iri-diradad/src/trading/orders/orders.h"
#include "revud-iri-diradad/src/trading/routes/reply.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace revud_iri_diradad::trading::routes {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
using nlohmann::json;
using orders::kotak_enum_text;

namespace {

constexpr std::uint64_t kMaxQuantity = std::numeric_limits<std::uint64_t>::max();

// Comparing with the space left avoids the overflow itself: with a two below the maximum and b =
// 5, 5 > 2 gives the maximum. A wrapped sum would look small and could pass the room check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kMaxQuantity - a ? kMaxQuantity : a + b;
}

// The locked part of a place-orders request, as a task of its own: the exit registry's lock from
// the checks through the recording of what the batch placed.
rt::Task<std::expected<json, KotakError>> run_batch_under_exit_lock(lib::SharedKotakAppState state,
                                                                    PlaceOrdersBody body) {
  auto& exit_registry = state->trading->exit_registry;
  auto guard = co_await exit_registry.mutex.lock();
  // Entry i belongs to leg i and stays empty for legs that are not exits. The keys are taken now
  // because the body is moved into the batch before they are used.
  std::vector<std::optional<lib::KotakExitLegKey>> exit_keys(body.orders.size());
  bool has_exit = false;
  for (std::size_t i = 0; i < body.orders.size(); ++i) {
    if (!body.orders[i].exit_position) continue;
    exit_keys[i] = exits::kotak_exit_leg_key(body.orders[i]);
    has_exit = true;
  }
  // Cancel first, confirmed final, before the exits are checked: they count only the orders
  // still working after the sweep.
  std::optional<std::vector<json>> book_after_sweep;
  if (body.cancel_all_orders_first) {
    auto swept = co_await batch::kotak_cancel_working_orders_first(state);
    if (!swept) co_return std::unexpected(std::move(swept.error()));
    // An unconfirmed sweep is returned as a value, not an error, so the client gets HTTP 200 with
    // `success` false. Either way nothing from the batch has been placed.
    if (!swept->confirmed) {
      co_return json{{"error", batch::kCancelAllIncomplete}, {"success", false}};
    }
    book_after_sweep = std::move(swept->book);
    // The same body goes on to the batch executor, so the flag is cleared to show that the sweep
    // is already done.
    body.cancel_all_orders_first = false;
  }
  if (has_exit) {
    // The book read by the sweep is handed over for the exit check; without a sweep the optional
    // is empty.
    auto checked = co_await kotak_check_exit_legs(state, body.orders, exit_registry.value,
                                                  std::move(book_after_sweep));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  auto reply = co_await batch::kotak_execute_order_batch(state, std::move(body));
  // Recording happens while the lock is still held, so the next batch checks its exits against a
  // registry that includes these. A batch that returned an error records nothing here.
  if (reply) exits::kotak_record_exit_placements(exit_registry.value, *reply, exit_keys);
  co_return reply;
}

}  // namespace

std::string kotak_place_orders_summary(const std::vector<PlaceOrderRouteRequest>& legs) {
  json summary = json::array();
  for (const auto& leg : legs) {
    json mpp = nullptr;
    // JSON has no form for NaN or infinity, so such a percentage is shown as null, the same as an
    // absent one.
    if (leg.market_protection_pct && std::isfinite(*leg.market_protection_pct)) {
      mpp = *leg.market_protection_pct;
    }
    summary.push_back(json{{"id", leg.instrument_token},
                           {"side", std::string(kotak_enum_text(leg.transaction_type))},
                           {"qty", leg.quantity},
                           {"type", std::string(kotak_enum_text(leg.order_type))},
                           {"product", std::string(kotak_enum_text(leg.product_type))},
                           {"mpp", std::move(mpp)}});
  }
  return foundation::json::write(summary);
}

rt::Task<std::expected<void, KotakError>> kotak_check_exit_legs(
    lib::SharedKotakAppState state, const std::vector<PlaceOrderRouteRequest>& legs,
    lib::KotakExitRegistry& registry, std::optional<std::vector<json>> book_read) {
  auto view = co_await exits::kotak_read_exit_view(state, registry, std::move(book_read));
  if (!view) co_return std::unexpected(std::move(view.error()));
  // Legs with the same key are summed, since each could fit alone while together they exceed the
  // position. With room for 100, legs of 60 and 50 give totals of 60 and then 110, and the second
  // ends the check with an error for the whole batch.
  std::map<lib::KotakExitLegKey, std::uint64_t> requested;
  for (const auto& leg : legs) {
    if (!leg.exit_position) continue;
    // This has to precede the cast below: -1 as an unsigned 64-bit number would be the largest
    // possible quantity.
    if (leg.quantity < 1) {
      co_return std::unexpected(KotakError::kotak(std::string(exits::kExitPositionMismatch)));
    }
    auto key = exits::kotak_exit_leg_key(leg);
    auto room = exits::kotak_exit_room(*view, registry, key);
    if (!room) co_return std::unexpected(std::move(room.error()));
    // A key seen for the first time starts at 0, because the map value-initialises new entries.
    auto& total = requested[key];
    total = saturating_add(total, static_cast<std::uint64_t>(leg.quantity));
    if (total > *room) {
      co_return std::unexpected(KotakError::kotak(std::string(exits::kExitExceedsPosition)));
    }
  }
  co_return std::expected<void, KotakError>();
}

rt::Task<net::Response> kotak_place_orders_handler(lib::SharedKotakAppState state,
                                                   net::Request request) {
  auto body = net::json_body<PlaceOrdersBody>(request);
  if (!body) co_return std::move(body.error());
  // An empty batch is answered before a task is spawned or the registry's lock is taken.
  if (body->orders.empty()) {
    co_return net::Response::json(200,
                                  json{{"success", false}, {"error", "orders cannot be empty"}});
  }
  // The summary walks every leg and builds JSON, so it is made only when Info lines are enabled.
  if (flog::enabled(flog::Level::Info, kTarget)) {
    flog::info(kTarget, "[PLACE ORDER] Received " + std::to_string(body->orders.size()) +
                            " order(s): " + kotak_place_orders_summary(body->orders));
  }
  auto ex = co_await rt::asio::this_coro::executor;
  // Only this await belongs to the client: the batch, its recording and the lock's release run
  // to their end in the task.
  auto tasks = state->tasks;
  // `state` and the body now belong to the task; the handler must not use either after this point.
  auto task =
      tasks.spawn(ex, "order batch", run_batch_under_exit_lock(std::move(state), std::move(*body)));
  if (!task)
    co_return error::kotak_error_response(KotakError::auth(std::string(kStoppingOrderRefusal)));
  auto outcome = co_await task->join();
  if (!outcome) {
    co_return error::kotak_error_response(
        KotakError::kotak("order batch ended without a reply: " + outcome.error().message));
  }
  // There are three layers to unwrap: the join, the batch's own error and the JSON reply.
  // `**outcome` is valid only after both checks.
  if (!*outcome) co_return error::kotak_error_response(std::move(outcome->error()));
  co_return net::Response::json(200, **outcome);
}

rt::Task<net::Response> kotak_exit_positions_handler(lib::SharedKotakAppState state,
                                                     net::Request request) {
  auto body = net::json_body<ExitPositionRequest>(request);
  if (!body) co_return std::move(body.error());
  auto ex = co_await rt::asio::this_coro::executor;
  // Every item is placed or failed even when the client goes away.
  auto tasks = state->tasks;
  auto task = tasks.spawn(ex, "position exit",
                          exits::kotak_exit_positions(std::move(state), std::move(*body)));
  if (!task)
    co_return error::kotak_error_response(KotakError::auth(std::string(kStoppingOrderRefusal)));
  auto outcome = co_await task->join();
  if (!outcome) {
    co_return error::kotak_error_response(
        KotakError::kotak("position exit ended without a reply: " + outcome.error().message));
  }
  // Unlike the batch, this result has no error layer inside the join, so whatever the exit task
  // produced becomes the 200 body.
  co_return net::Response::json(200, *outcome);
}

}  // namespace revud_iri_diradad::trading::routes
