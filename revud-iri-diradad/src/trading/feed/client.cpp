#include "revud-iri-diradad/src/trading/feed/client.h"

namespace revud_iri_diradad::trading::feed::client {

namespace rt = foundation::runtime;

std::optional<OrderFeedEvent> kotak_parse_order_feed_message(std::string_view text) {
  auto message = orders::read_order_feed_message(text);
  if (!message) return std::nullopt;
  if (message->type == orders::kOrderMessageType) {
    auto order = orders::read_order_data(message->data);
    if (!order) return std::nullopt;
    return OrderFeedEvent{OrderUpdate{std::move(*order)}};
  }
  auto position = orders::read_position_data(message->data);
  if (!position) return std::nullopt;
  return OrderFeedEvent{PositionUpdate{std::move(*position)}};
}

OrderFeedClient new_kotak_order_feed_client(SharedKotakSession session) {
  OrderFeedClient c;
  c.session = std::move(session);
  auto [tx, rx] = rt::mpsc::channel<OrderFeedEvent>(kOrderFeedQueueSize);
  c.message_sender.emplace(std::move(tx));
  c.messages.emplace(std::move(rx));
  return c;
}

rt::Task<void> kotak_order_feed_shutdown(OrderFeedClient& client) {
  client.connected->store(false);
  if (client.worker) {
    auto reader = std::move(*client.worker);
    client.worker.reset();
    reader.abort();
    (void)co_await reader.join();
  }
  client.message_sender.reset();
  auto [tx, rx] = rt::mpsc::channel<OrderFeedEvent>(kOrderFeedQueueSize);
  client.message_sender.emplace(std::move(tx));
  client.messages.emplace(std::move(rx));
}

}  // namespace revud_iri_diradad::trading::feed::client
