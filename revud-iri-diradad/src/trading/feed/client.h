// revud_iri_diradad::trading::feed::client: the Kotak order feed's client record and its stop.
//
// Kotak pushes the account's order and position reports over a second WebSocket. The records
// read from it (`OrderData`, `PositionData`) reach the order-feed consumer through a bounded
// queue of 256 `OrderFeedEvent` values whose receiving end the back-end start takes once. The
// connect and the reader task come with the post-login services; this module holds the client
// as the start builds it, the connect with its reader task, and `kotak_order_feed_shutdown`,
// which stops a reader and leaves the client as it was built.
//
// The open (TCP, TLS and upgrade) is bounded by `timings.open` and the acknowledgement wait by
// `timings.ack`, 10 s each, so a stalled Kotak never holds the client's mutex for long. The
// reader is broker core's feed supervisor (broker-core/src/runtime/feed_supervisor.h) over this
// feed's ports. After a lost socket it reconnects on the shared schedule (`reconnect`,
// broker_core::runtime::ReconnectPolicy: rounds of 5 attempts 5 s apart, then a back-off doubling
// to 60 s) and never gives up: each failed attempt logs ERROR "order feed reconnect failed: ...",
// each failed round logs ERROR kOrderFeedExhausted once, and the first failed round of an outage
// calls `on_disconnected`. A connect while it waits wakes it for an attempt at once (a new
// round). Every successful connect and reconnect calls `on_connected`. Only the shutdown (an
// abort) or a closed queue ends the reader.
//
// Thread safety: `OrderFeedClient` is used under the back end's asynchronous mutex; `connected`
// is an atomic flag shared with the trading snapshot.
#pragma once

#include "broker-core/src/runtime/reconnect.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/task_group.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/lib/config.h"
#include "revud-iri-diradad/src/market/feed/client.h"
#include "revud-iri-diradad/src/trading/orders/reports.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

struct OrderFeedTimings {
  foundation::runtime::Duration open = std::chrono::seconds(10);  // TCP, TLS and upgrade
  foundation::runtime::Duration ack = std::chrono::seconds(10);   // the whole acknowledgement wait
};

inline constexpr std::string_view kOrderFeedNotAuthenticated =
    "Kotak did not authenticate the order feed.";
inline constexpr std::string_view kOrderFeedExhausted =
    "order feed reconnect attempts exhausted; the order feed is down";

struct OrderFeedClient {
  std::optional<std::string> url_override;
  broker_core::runtime::ReconnectPolicy reconnect;
  SharedKotakSession session;
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  std::optional<foundation::runtime::mpsc::Receiver<OrderFeedEvent>> messages;
  std::optional<foundation::runtime::mpsc::Sender<OrderFeedEvent>> message_sender;
  std::optional<foundation::runtime::JoinHandle<void>> worker;
  // The group the reader is spawned in (the back end's, so that a stop bounds it too); a client
  // of its own has a group that nobody stops. Once it is closed, a connect fails and starts
  // nothing.
  foundation::runtime::TaskGroup tasks;

  OrderFeedTimings timings;
  // Called when the reader loses the socket: once per outage, before its first pause.
  std::function<void()> on_disconnected;
  // Called after every successful connect and reconnect, once `connected` is set; from the
  // connecting task (the client's mutex held) or the reader. Must not wait.
  std::function<void()> on_connected;
  std::shared_ptr<market::feed::client::WorkerControl> control =
      std::make_shared<market::feed::client::WorkerControl>();
};

// One text frame as a queue entry: an order or position report, or none for a frame that does
// not read (never logged).
[[nodiscard]] std::optional<OrderFeedEvent> kotak_parse_order_feed_message(std::string_view text);

// {type:cn,Authorization:<token>,Sid:<sid>,src:WEB}: not JSON, no quotes.
[[nodiscard]] std::string kotak_order_feed_handshake(std::string_view token, std::string_view sid);

// Yes on a {"type":"cn"} text frame whose "ak" is "ok" in any case; no on another "ak", a close,
// the stream's end, a failed pong or `deadline` passing first. Other frames are skipped.
[[nodiscard]] foundation::runtime::Task<bool> kotak_await_order_feed_ack(
    foundation::net::WebSocket ws, foundation::runtime::TimePoint deadline);

// Opens, sends the handshake line from the session and waits for the acknowledgement. Errors
// (Feed): "websocket connect failed: " + reason, "handshake send failed: " + reason,
// kOrderFeedNotAuthenticated.
[[nodiscard]] foundation::runtime::Task<std::expected<foundation::net::WebSocket, KotakError>>
kotak_open_order_feed(std::string url, SharedKotakSession session, OrderFeedTimings timings);

// With a reader already there: success, waking it when it waits to reconnect, nothing opened.
// Otherwise the URL (`url_override` when not empty, else the session's), the open, `connected`,
// `on_connected`, and the reader task with the queue's sender. Errors (Feed): "no order feed URL
// configured", the open's, "client already connected". The caller holds the client's mutex.
[[nodiscard]] foundation::runtime::Task<std::expected<void, KotakError>> kotak_order_feed_connect(
    OrderFeedClient& client);

// The client as the start builds it: no override, the default reconnect schedule, not
// connected, a fresh queue of 256 entries (both ends held), no reader.
[[nodiscard]] OrderFeedClient new_kotak_order_feed_client(SharedKotakSession session);

// Clears `connected`, aborts the reader when there is one and waits for it to end (its outcome
// is discarded), drops the queue's sender and installs a fresh queue of 256 entries. The caller
// holds the client's mutex. Never fails.
[[nodiscard]] foundation::runtime::Task<void> kotak_order_feed_shutdown(OrderFeedClient& client);

}  // namespace revud_iri_diradad::trading::feed::client
