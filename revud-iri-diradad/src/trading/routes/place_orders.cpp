#include "revud-iri-diradad/src/trading/routes/place_orders.h"

#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/extract.h"
#include "revud-iri-diradad/src/trading/batch/cancel_first.h"
#include "revud-iri-diradad/src/trading/batch/execute.h"
#include "revud-iri-diradad/src/trading/exits/exits.h"
#include "revud-iri-diradad/src/trading/orders/enums.h"
#include "revud-iri-diradad/src/trading/orders/orders.h"
#include "revud-iri-diradad/src/trading/position_context/position_context.h"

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

constexpr std::string_view kTarget = "revud_iri_diradad::trading::routes";
constexpr std::string_view kPositionMismatch =
    "Exit side or quantity differs from the current position";
constexpr std::string_view kExitTooLarge =
    "Exit quantity exceeds the current position after pending orders";
constexpr std::uint64_t kMaxQuantity = std::numeric_limits<std::uint64_t>::max();

std::uint64_t magnitude(std::int64_t n) {
  return n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kMaxQuantity - a ? kMaxQuantity : a + b;
}

// The first row of the leg's segment, token (written in decimal) and product.
const market::routes::PositionRow* position_of(const std::vector<market::routes::PositionRow>& rows,
                                               const lib::KotakExitLegKey& key) {
  for (const auto& row : rows) {
    if (row.exchange_segment == key.segment && row.product_type == key.product &&
        std::to_string(row.exchange_instrument_id) == key.instrument_token) {
      return &row;
    }
  }
  return nullptr;
}

// The locked part of a place-orders request, as a task of its own: the exit registry's lock from
// the checks through the recording of what the batch placed.
rt::Task<std::expected<json, KotakError>> run_batch_under_exit_lock(lib::SharedKotakAppState state,
                                                                    PlaceOrdersBody body) {
  auto& exit_registry = state->trading->exit_registry;
  auto guard = co_await exit_registry.mutex.lock();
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
    if (!swept->confirmed) {
      co_return json{{"error", batch::kCancelAllIncomplete}, {"success", false}};
    }
    book_after_sweep = std::move(swept->book);
    body.cancel_all_orders_first = false;
  }
  if (has_exit) {
    auto checked = co_await kotak_check_exit_legs(state, body.orders, exit_registry.value,
                                                  std::move(book_after_sweep));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  auto reply = co_await batch::kotak_execute_order_batch(state, std::move(body));
  if (reply) exits::kotak_record_exit_placements(exit_registry.value, *reply, exit_keys);
  co_return reply;
}

}  // namespace

std::string kotak_place_orders_summary(const std::vector<PlaceOrderRouteRequest>& legs) {
  json summary = json::array();
  for (const auto& leg : legs) {
    json mpp = nullptr;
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
  if (!book_read) {
    auto book = co_await orders::kotak_fetch_order_book(state->rest);
    if (!book) co_return std::unexpected(std::move(book.error()));
    auto listed = orders::kotak_order_book_list(*book);
    if (!listed) {
      co_return std::unexpected(
          KotakError::kotak("Could not reconcile the Kotak order book before exiting"));
    }
    book_read = std::move(*listed);
  }
  const std::vector<json>& open_orders = *book_read;
  auto positions =
      co_await position_context::kotak_fetch_positions(state->trading->rest, state->market);
  if (!positions) co_return std::unexpected(std::move(positions.error()));

  // The book now shows these orders itself; counting their placements too would count twice.
  exits::kotak_prune_exit_registry(registry.placements, open_orders);

  std::map<lib::KotakExitLegKey, std::uint64_t> requested;
  for (const auto& leg : legs) {
    if (!leg.exit_position) continue;
    auto key = exits::kotak_exit_leg_key(leg);
    const auto* row = position_of(*positions, key);
    if (row == nullptr || leg.quantity < 1) {
      co_return std::unexpected(KotakError::kotak(std::string(kPositionMismatch)));
    }
    const bool closes =
        (row->net_qty > 0 && key.side == "S") || (row->net_qty < 0 && key.side == "B");
    if (!closes) co_return std::unexpected(KotakError::kotak(std::string(kPositionMismatch)));
    auto& total = requested[key];
    total = saturating_add(total, static_cast<std::uint64_t>(leg.quantity));
    const std::uint64_t open = exits::kotak_working_exit_quantity(open_orders, key, 0);
    const std::uint64_t placed = exits::kotak_registered_exit_quantity(registry.placements, key);
    const std::uint64_t held = magnitude(row->net_qty);
    const std::uint64_t after_open = held > open ? held - open : 0;
    const std::uint64_t available = after_open > placed ? after_open - placed : 0;
    if (total > available) co_return std::unexpected(KotakError::kotak(std::string(kExitTooLarge)));
  }
  co_return std::expected<void, KotakError>();
}

rt::Task<net::Response> kotak_place_orders_handler(lib::SharedKotakAppState state,
                                                   net::Request request) {
  auto body = net::json_body<PlaceOrdersBody>(request);
  if (!body) co_return std::move(body.error());
  if (body->orders.empty()) {
    co_return net::Response::json(200,
                                  json{{"success", false}, {"error", "orders cannot be empty"}});
  }
  if (flog::enabled(flog::Level::Info, kTarget)) {
    flog::info(kTarget, "[PLACE ORDER] Received " + std::to_string(body->orders.size()) +
                            " order(s): " + kotak_place_orders_summary(body->orders));
  }
  auto ex = co_await rt::asio::this_coro::executor;
  // Only this await belongs to the client: the batch, its recording and the lock's release run
  // to their end in the task.
  auto task = rt::spawn(ex, run_batch_under_exit_lock(std::move(state), std::move(*body)));
  auto outcome = co_await task.join();
  if (!outcome) {
    co_return error::kotak_error_response(
        KotakError::kotak("order batch ended without a reply: " + outcome.error().message));
  }
  if (!*outcome) co_return error::kotak_error_response(std::move(outcome->error()));
  co_return net::Response::json(200, **outcome);
}

rt::Task<net::Response> kotak_exit_positions_handler(lib::SharedKotakAppState state,
                                                     net::Request request) {
  auto body = net::json_body<ExitPositionRequest>(request);
  if (!body) co_return std::move(body.error());
  auto ex = co_await rt::asio::this_coro::executor;
  // Every item is placed or failed even when the client goes away.
  auto task = rt::spawn(ex, exits::kotak_exit_positions(std::move(state), std::move(*body)));
  auto outcome = co_await task.join();
  if (!outcome) {
    co_return error::kotak_error_response(
        KotakError::kotak("position exit ended without a reply: " + outcome.error().message));
  }
  co_return net::Response::json(200, *outcome);
}

}  // namespace revud_iri_diradad::trading::routes
