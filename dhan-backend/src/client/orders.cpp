/*
 * Reads and cancels single orders through the shared sender. A fetch merges Dhan's answer into the
 * trading book and returns the book's record; a cancellation begins with such a fetch, so its
 * terminal test works on merged data. Errors of the sender and the normaliser are passed on
 * unchanged.
 */
#include "dhan-backend/src/client/orders.h"

#include "dhan-backend/src/client/sender.h"
#include "dhan-backend/src/normalize/orders.h"
#include "dhan-backend/src/state/orders.h"

#include <mutex>
#include <utility>

namespace dhan_backend::client {

namespace rt = foundation::runtime;
using nlohmann::json;

bool dhan_valid_order_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    // Explicit ranges do not depend on the locale, and bytes outside ASCII fail them whether
    // `char` is signed or not.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

rt::Task<std::expected<json, std::string>> dhan_fetch_order(lib::SharedDhanState state,
                                                            std::string order_id) {
  if (!dhan_valid_order_id(order_id)) co_return std::unexpected(std::string(kInvalidOrderIdText));
  auto sent = dhan_send_request(DhanRequest(state->client, DhanMethod::Get, "/orders/" + order_id));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto order = normalize::dhan_normalize_order(*reply, state->settings().client_id);
  if (!order) co_return std::unexpected(std::move(order.error()));
  state::dhan_apply_order_update(*state, std::move(*order));
  std::lock_guard lock(state->trading_mutex);
  // Looked up by the id asked for, not the one in the reply. An entry with a null record counts as
  // missing, and the record is copied out while the lock is still held.
  auto it = state->book.orders.find(order_id);
  if (it == state->book.orders.end() || !it->second) {
    co_return std::unexpected(std::string(kOrderUnavailableText));
  }
  co_return *it->second;
}

json dhan_order_accepted_reply(const std::string& order_id, std::string_view text) {
  return json{{"appOrderID", order_id},
              {"message", std::string(text)},
              {"order_id", order_id},
              {"success", true}};
}

rt::Task<std::expected<json, std::string>> dhan_cancel_order(lib::SharedDhanState state,
                                                             std::string order_id) {
  auto fetched = co_await dhan_fetch_order(state, order_id);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // Spares a pointless DELETE, but the order can still end between this test and the request;
  // Dhan's refusal then comes back as the sender's error.
  if (state::dhan_order_is_terminal(*fetched)) {
    co_return std::unexpected(std::string(kOrderTerminalText));
  }
  auto sent =
      dhan_send_request(DhanRequest(std::nullopt, DhanMethod::Delete, state->client,
                                    "/orders/" + order_id, std::nullopt, std::nullopt, true));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return dhan_order_accepted_reply(order_id, kCancelAcceptedText);
}

}  // namespace dhan_backend::client
