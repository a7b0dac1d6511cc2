/*
 * Fetches, cancels and mass-cancels orders, each operation built on the one before. A fetch finds
 * the order in Fyers' reply, normalises it, applies it to the trading book and reads it back from
 * there. A cancellation starts with such a fetch, so its terminal check sees the book's state, and
 * then goes through the journalled mutation sender. Cancel-all walks one reply of the whole order
 * book and awaits each cancellation before it starts the next.
 */
#include "fyers-backend/src/execution/order_lookup.h"

#include "foundation/src/log/log.h"
#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/execution/mutation.h"
#include "fyers-backend/src/lib/json_text.h"
#include "fyers-backend/src/normalize/orders.h"
#include "fyers-backend/src/state/lookups.h"
#include "fyers-backend/src/state/order_update.h"

#include <mutex>
#include <utility>

namespace fyers_backend::execution {

namespace {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
using nlohmann::json;

constexpr std::string_view kTarget = "fyers_backend::execution::order_lookup";

// The pointer leads into `reply` and is good only while that value lives unchanged; null means the
// reply has no `orderBook` array.
const json* order_book_of(const json& reply) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find("orderBook");
  return it != reply.end() && it->is_array() ? &*it : nullptr;
}

std::expected<json, std::string> normalized(const state::FyersState& state, const json& order) {
  // The local snapshot keeps the catalog alive while the converter reads `symbols` from it.
  const auto catalog = state::fyers_catalog_snapshot(state);
  return normalize::fyers_normalize_order(order, state.client->settings.client_id,
                                          catalog->symbols);
}

std::string order_id_of(const json& order) {
  // For an element that is not an object, `it` equals its `end()`, so no member lookup is tried on
  // it.
  auto it = order.is_object() ? order.find("id") : order.end();
  return lib::fyers_json_text(it != order.end() ? &*it : nullptr);
}

}  // namespace

rt::Task<std::expected<json, std::string>> fyers_fetch_order(
    std::shared_ptr<state::FyersState> state, std::string order_id) {
  if (!fyers_valid_order_id(order_id)) co_return std::unexpected(std::string(kInvalidOrderId));
  auto request = client::fyers_send_request(std::nullopt, "GET", state, "/orders",
                                            json{{"id", order_id}}, false);
  auto reply = co_await std::move(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const json* book = order_book_of(*reply);
  if (book == nullptr) co_return std::unexpected(std::string(kInvalidOrderBook));
  const json* found = nullptr;
  // The reply is searched, not trusted to hold just the order asked for; the first element with
  // the id is taken.
  for (const auto& element : *book) {
    if (order_id_of(element) == order_id) {
      found = &element;
      break;
    }
  }
  if (found == nullptr) co_return std::unexpected(std::string(kOrderAbsent));
  auto order = normalized(*state, *found);
  if (!order) co_return std::unexpected(std::move(order.error()));
  state::fyers_apply_order_update(*state, std::move(*order));
  // Locked after the update is applied and kept to the end, so the order is copied into the result
  // before another task can change the book. No await may be added below this line.
  std::lock_guard lock(state->trading_mu);
  auto it = state->trading.orders.find(order_id);
  if (it == state->trading.orders.end()) co_return std::unexpected(std::string(kOrderUnavailable));
  co_return *it->second;
}

rt::Task<std::expected<json, std::string>> fyers_cancel_order(
    std::shared_ptr<state::FyersState> state, std::string order_id) {
  auto fetch = fyers_fetch_order(state, order_id);
  auto order = co_await std::move(fetch);
  if (!order) co_return std::unexpected(std::move(order.error()));
  if (state::fyers_order_is_terminal(*order)) {
    co_return std::unexpected(std::string(kOrderAlreadyTerminal));
  }
  auto send =
      fyers_send_order_mutation(state, "DELETE", order_id, json{{"id", order_id}}, std::nullopt);
  auto outcome = co_await std::move(send);
  // Refused and unknown both end as plain text here. After an unknown one the journal entry is
  // still in place, which this result does not show.
  if (!outcome.is_acknowledged()) co_return std::unexpected(*outcome.error());
  flog::info(kTarget, "Fyers order cancelled", {flog::text("order_id", order_id)});
  co_return json{{"appOrderID", order_id},
                 {"message", "Cancellation request accepted"},
                 {"order_id", order_id},
                 {"success", true}};
}

rt::Task<std::expected<json, FyersCancelAllFailure>> fyers_cancel_all_orders(
    std::shared_ptr<state::FyersState> state) {
  FyersCancelAllFailure done;
  // No `id` is passed, unlike in the single fetch, so this asks for the whole book.
  auto request =
      client::fyers_send_request(std::nullopt, "GET", state, "/orders", std::nullopt, false);
  auto reply = co_await std::move(request);
  if (!reply) {
    done.error = std::move(reply.error());
    co_return std::unexpected(std::move(done));
  }
  const json* book = order_book_of(*reply);
  if (book == nullptr) {
    done.error = std::string(kInvalidOrderSnapshot);
    co_return std::unexpected(std::move(done));
  }
  // `book` points into `reply`, which must stay untouched across the awaits in this loop. Each
  // live order costs a fetch and a cancellation, so three live orders make up to 1 + 3 * 2 = 7
  // requests.
  for (const auto& element : *book) {
    auto order = normalized(*state, element);
    std::expected<json, std::string> cancelled;
    std::string order_id;
    if (!order) {
      // Without a normalised order there is no telling whether it is live, so it stops the run
      // instead of being skipped.
      cancelled = std::unexpected(std::move(order.error()));
    } else if (state::fyers_order_is_terminal(*order)) {
      continue;
    } else {
      auto it = order->find("order_id");
      order_id = lib::fyers_json_text(it != order->end() ? &*it : nullptr);
      auto cancel = fyers_cancel_order(state, order_id);
      cancelled = co_await std::move(cancel);
    }
    if (!cancelled) {
      done.error = std::move(cancelled.error());
      if (!done.order_ids.empty()) {
        flog::warn(kTarget, "Fyers cancel-all stopped after cancelling orders",
                   {flog::text("error", done.error),
                    flog::text("cancelled", std::to_string(done.order_ids.size()))});
      }
      co_return std::unexpected(std::move(done));
    }
    // Reached only after an accepted cancellation. If A has ended, B is cancelled and C fails, the
    // failure carries just B.
    done.order_ids.push_back(std::move(order_id));
  }
  co_return json{{"order_ids", done.order_ids}, {"success", true}};
}

}  // namespace fyers_backend::execution
