// revud_iri_diradad::trading::feed::client: the Kotak order feed's client record and its stop.
//
// Kotak pushes the account's order and position reports over a second WebSocket. The records
// read from it (`OrderData`, `PositionData`) reach the order-feed consumer through a bounded
// queue of 256 `OrderFeedEvent` values whose receiving end the back-end start takes once. The
// connect and the reader task come with the post-login services; this module holds the client
// as the start builds it and `kotak_order_feed_shutdown`, which stops a reader and leaves the
// client as it was built.
//
// Thread safety: `OrderFeedClient` is used under the back end's asynchronous mutex; `connected`
// is an atomic flag shared with the trading snapshot.
#pragma once

#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/config.h"
#include "revud-iri-diradad/src/trading/orders/reports.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace revud_iri_diradad::trading::feed::client {

inline constexpr std::string_view kLogTarget = "revud_iri_diradad::trading::feed::client";
inline constexpr std::size_t kOrderFeedQueueSize = 256;

using orders::OrderData;
using orders::PositionData;

struct OrderUpdate {
  OrderData data;
};
struct PositionUpdate {
  PositionData data;
};
using OrderFeedEvent = std::variant<OrderUpdate, PositionUpdate>;

struct OrderFeedClient {
  std::optional<std::string> url_override;
  foundation::runtime::Duration reconnect_delay = std::chrono::seconds(5);
  SharedKotakSession session;
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  std::optional<foundation::runtime::mpsc::Receiver<OrderFeedEvent>> messages;
  std::optional<foundation::runtime::mpsc::Sender<OrderFeedEvent>> message_sender;
  std::optional<foundation::runtime::JoinHandle<void>> worker;
  std::uint64_t max_reconnect_attempts = 5;
};

// One text frame as a queue entry: an order or position report, or none for a frame that does
// not read (never logged).
[[nodiscard]] std::optional<OrderFeedEvent> kotak_parse_order_feed_message(std::string_view text);

// The client as the start builds it: no override, 5 s, not connected, a fresh queue of 256
// entries (both ends held), no reader, 5 attempts.
[[nodiscard]] OrderFeedClient new_kotak_order_feed_client(SharedKotakSession session);

// Clears `connected`, aborts the reader when there is one and waits for it to end (its outcome
// is discarded), drops the queue's sender and installs a fresh queue of 256 entries. The caller
// holds the client's mutex. Never fails.
[[nodiscard]] foundation::runtime::Task<void> kotak_order_feed_shutdown(OrderFeedClient& client);

}  // namespace revud_iri_diradad::trading::feed::client
