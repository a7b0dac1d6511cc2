/*
 * Serves the order book, single orders, order history, cancels and modifies. Reads await the
 * broker in the request's own coroutine. Mutations are first built as tasks and then given to one
 * helper that spawns them in the back end's task group and joins them, so each inner function
 * decides the whole HTTP answer. The exit registry ties the routes together: listing orders
 * settles it when its lock is free, and a modify holds that lock while it compares quantities and
 * sends.
 */
#include "revud-iri-diradad/src/trading/routes/orders.h"

#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/extract.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/market/broadcast/events.h"
#include "revud-iri-diradad/src/trading/exits/exits.h"
#include "revud-iri-diradad/src/trading/orders/enums.h"
#include "revud-iri-diradad/src/trading/routes/reply.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

namespace revud_iri_diradad::trading::routes {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace flog = foundation::log;
using nlohmann::json;

namespace {

// A missing `id` becomes an empty string and is passed on like any other number. Returning a copy
// lets an order task outlive the request it came from.
std::string order_number_of(const net::Request& request) {
  return std::string(request.param("id").value_or(""));
}

// Runs `work` in a task of the back end's group and awaits it: a caller that goes away leaves an
// order mutation running to its end (and an exit registry lock held until its outcome is in).
rt::Task<net::Response> to_the_end(rt::TaskGroup tasks, rt::Task<net::Response> work) {
  auto ex = co_await rt::asio::this_coro::executor;
  auto task = tasks.spawn(ex, "order request", std::move(work));
  if (!task) {
    co_return error::kotak_error_response(KotakError::auth(std::string(kStoppingOrderRefusal)));
  }
  auto joined = co_await task->join();
  // A failed join yields no response from `work`, which may have ended before or after its request
  // went out, so this error does not tell whether the broker received the order request.
  if (!joined) {
    co_return error::kotak_error_response(
        KotakError::kotak("The Kotak order request task ended early: " + joined.error().message));
  }
  co_return std::move(*joined);
}

rt::Task<net::Response> cancel_one(lib::SharedKotakAppState state, std::string order_number,
                                   CancelOrderRouteRequest fields) {
  orders::KotakCancelPayload payload;
  // One filled field is enough for the direct path: with only `trading_symbol` given, `am` is
  // passed on empty and the order is not read.
  if (!fields.after_market.empty() || !fields.trading_symbol.empty()) {
    payload.am = std::move(fields.after_market);
    payload.on = std::move(order_number);
    payload.ts = std::move(fields.trading_symbol);
  } else {
    auto order = co_await orders::kotak_fetch_order(state->rest, order_number);
    if (!order) co_return error::kotak_error_response(std::move(order.error()));
    // The order number is moved only here, because the read above needed it as well.
    payload = orders::kotak_cancel_payload_for_order(*order, std::move(order_number));
  }
  auto reply = co_await orders::kotak_cancel_order(state->order_submitter, std::move(payload));
  co_return kotak_data_reply(std::move(reply));
}

rt::Task<net::Response> cancel_all(lib::SharedKotakAppState state) {
  auto summary = co_await orders::kotak_cancel_all_open_orders(state->order_submitter);
  if (!summary) co_return error::kotak_error_response(std::move(summary.error()));
  // Both counts are read before the summary is moved into the body. They must be present as
  // numbers, since `get` throws on a null or a text.
  const auto cancelled = (*summary)["cancelled_count"].get<std::uint64_t>();
  const auto failed = (*summary)["failed_count"].get<std::uint64_t>();
  flog::info(kTarget, "Kotak cancel-all finished",
             {flog::text("operation", "order_mutation"), flog::number("cancelled", cancelled),
              flog::number("failed", failed)});
  json body = json::object();
  // With four cancels done and one failed this is false, and the summary still goes out with both
  // counts.
  body["success"] = failed == 0;
  body["data"] = std::move(*summary);
  co_return net::Response::json(200, body);
}

rt::Task<net::Response> modify_under_exit_lock(lib::SharedKotakAppState state,
                                               std::string order_number,
                                               ModifyOrderRouteRequest body) {
  auto& registry = state->trading->exit_registry;
  auto held = co_await registry.mutex.lock();
  auto payload = kotak_modify_payload(order_number, body);
  // The read happens under the lock, so no batch can change the registry between reading the order
  // and checking it below.
  auto existing = co_await orders::kotak_fetch_order(state->rest, order_number);
  if (!existing) co_return error::kotak_error_response(std::move(existing.error()));
  // Place-orders checks an exit against the position's room, and that check is not repeated here,
  // so a recorded exit may shrink or stay but not grow. With a `qty` of 50, a request for 30 or 50
  // passes and 60 is refused. Orders the registry does not hold skip this block.
  if (registry.value.order_ids.contains(order_number)) {
    const auto working = kotak_existing_exit_quantity(*existing);
    if (!working) {
      co_return error::kotak_error_response(
          KotakError::input("Unable to reconcile the existing Kotak exit quantity"));
    }
    if (body.quantity > *working) {
      co_return error::kotak_error_response(
          KotakError::input("Cancel the working exit before submitting a larger exit quantity."));
    }
  }
  // The override works in one direction: an after-market order forces "YES", while for other
  // orders the flag from the body is sent unchanged.
  if (orders::kotak_order_is_amo(*existing)) payload.am = "YES";
  auto reply = co_await orders::kotak_modify_order(state->order_submitter, std::move(payload));
  auto answer = kotak_data_reply(std::move(reply));
  // The early returns above leave the release to the guard's destructor; here the lock is given up
  // once the broker's reply has been turned into an answer.
  held.unlock();
  co_return answer;
}

}  // namespace

// One comparison covers both zeros, because -0.0 == 0.0 is true for IEEE doubles.
std::string kotak_price_text(double price) {
  // plain_decimal writes -0.0 as "-0"; Kotak reads a zero price as "0".
  return price == 0.0 ? "0" : foundation::json::plain_decimal(price);
}

orders::KotakModifyPayload kotak_modify_payload(std::string order_number,
                                                const ModifyOrderRouteRequest& body) {
  orders::KotakModifyPayload p;
  p.no = std::move(order_number);
  p.am = body.after_market;
  p.mp = "0";
  p.pt = std::string(orders::kotak_enum_text(body.order_type));
  // An absent disclosed quantity and an explicit 0 give the same "0".
  p.dq = body.disclosed_quantity ? std::to_string(*body.disclosed_quantity) : "0";
  p.pr = kotak_price_text(body.price);
  p.qt = std::to_string(body.quantity);
  p.vd = body.validity;
  p.tp = body.trigger_price ? kotak_price_text(*body.trigger_price) : "0";
  return p;
}

std::optional<std::int64_t> kotak_existing_exit_quantity(const json& order) {
  if (!order.is_object()) return std::nullopt;
  auto it = order.find("qty");
  if (it == order.end()) return std::nullopt;
  // The unsigned case has to come first: `is_number_integer` is also true for unsigned values, and
  // `get` would convert them without a range check. 9223372036854775808, one above the signed
  // maximum, yields no value here instead of a negative one.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // A JSON number with a fraction part, such as 50.0, is neither an integer nor a string to the
  // library and ends here without a value.
  if (!it->is_string()) return std::nullopt;
  return market::broadcast::kotak_token_integer(it->get_ref<const std::string&>());
}

rt::Task<net::Response> kotak_orders_handler(lib::SharedKotakAppState state) {
  auto book = co_await orders::kotak_fetch_order_book(state->rest);
  if (!book) co_return error::kotak_error_response(std::move(book.error()));
  auto list = orders::kotak_order_book_list(*book);
  if (!list) co_return error::kotak_error_response(std::move(list.error()));
  // A read of the book settles the recorded exits it now shows; while an exit holds the
  // registry, that exit's own read does it.
  if (auto held = state->trading->exit_registry.mutex.try_lock()) {
    exits::kotak_settle_exit_registry(state->trading->exit_registry.value, *list);
  }
  json data = json::array();
  // This loop empties the list's elements, so settling the registry has to come before it.
  for (auto& order : *list) data.push_back(std::move(order));
  co_return kotak_data_reply(std::move(data));
}

rt::Task<net::Response> kotak_cancel_all_orders_handler(lib::SharedKotakAppState state) {
  // Bound first: GCC 12 destroys a temporary made inside a co_await twice.
  auto tasks = state->tasks;
  auto work = cancel_all(std::move(state));
  co_return co_await to_the_end(std::move(tasks), std::move(work));
}

// The single order and history reads change nothing at the broker, so they run without a task of
// their own.
rt::Task<net::Response> kotak_order_handler(lib::SharedKotakAppState state, net::Request request) {
  auto order = co_await orders::kotak_fetch_order(state->rest, order_number_of(request));
  co_return kotak_data_reply(std::move(order));
}

rt::Task<net::Response> kotak_order_history_handler(lib::SharedKotakAppState state,
                                                    net::Request request) {
  auto history = co_await orders::kotak_order_history(state->rest, order_number_of(request));
  co_return kotak_data_reply(std::move(history));
}

rt::Task<net::Response> kotak_cancel_order_handler(lib::SharedKotakAppState state,
                                                   net::Request request) {
  // The body is parsed before any task exists, so malformed fields start no order work.
  auto fields = kotak_cancel_order_request_from_body(request.body);
  if (!fields) {
    co_return error::kotak_error_response(KotakError::input("Invalid cancellation fields"));
  }
  auto tasks = state->tasks;
  auto work = cancel_one(std::move(state), order_number_of(request), std::move(*fields));
  co_return co_await to_the_end(std::move(tasks), std::move(work));
}

rt::Task<net::Response> kotak_modify_order_handler(lib::SharedKotakAppState state,
                                                   net::Request request) {
  auto body = net::json_body<ModifyOrderRouteRequest>(request);
  if (!body) co_return std::move(body.error());
  // The group is copied out first, because the next line moves `state` away.
  auto tasks = state->tasks;
  auto work = modify_under_exit_lock(std::move(state), order_number_of(request), std::move(*body));
  co_return co_await to_the_end(std::move(tasks), std::move(work));
}

}  // namespace revud_iri_diradad::trading::routes
