/*
 * Opens an authenticated order feed socket and keeps a reader task that turns its text frames into
 * queued order and position events. kotak_order_feed_connect makes the first open itself, so its
 * caller learns of a failure directly, then moves the socket and the queue's sender into a Reader;
 * the supervisor uses the same open function for reconnects. Client and reader share the
 * `connected` flag and the session. Shutdown ends the reader and installs a new queue, without
 * which a later connect would find no sender.
 */
#include "revud-iri-diradad/src/trading/feed/client.h"

#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/text/ascii.h"

namespace revud_iri_diradad::trading::feed::client {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;

namespace {

// A connect once the back end is stopping.
constexpr std::string_view kStopping = "the back end is stopping";

// What the reader's ports share; the supervisor calls them one at a time.
struct Reader {
  net::WebSocket socket;
  // Moved out of the client, whose own `message_sender` stays empty until a shutdown makes a new
  // queue.
  rt::mpsc::Sender<OrderFeedEvent> sender;
  std::shared_ptr<std::atomic<bool>> connected;
  SharedKotakSession session;
  // Fixed at connect time: a reconnect uses this URL again, while the token and sid are read from
  // the session at each open.
  std::string url;
  OrderFeedTimings timings;
  std::function<void()> on_disconnected;
  std::function<void()> on_connected;
};

using Frame = std::expected<net::Message, net::WsError>;
using Ports = broker_core::runtime::FeedPorts<net::WebSocket, KotakError, Frame>;
using broker_core::runtime::FeedStep;

// One frame: a report goes to the queue; a lost socket reconnects, a gone consumer ends it all.
rt::Task<FeedStep> handle_frame(std::shared_ptr<Reader> r, Frame frame) {
  if (!frame || frame->kind == net::FrameKind::Close) co_return FeedStep::Lost;
  if (frame->kind != net::FrameKind::Text) co_return FeedStep::Go;
  auto event = kotak_parse_order_feed_message(frame->payload());
  // A text frame that is no readable report is skipped and the connection stays up.
  if (!event) co_return FeedStep::Go;
  // Awaited rather than tried, so a full queue holds the reader back instead of dropping a report.
  auto sent = co_await r->sender.send(std::move(*event));
  if (sent) co_return FeedStep::Go;
  r->connected->store(false);
  r->socket.abort();
  co_return FeedStep::End;
}

// The lambdas that need the Reader each hold a shared pointer to it, so it lives as long as the
// ports do.
Ports order_feed_ports(std::shared_ptr<Reader> r) {
  Ports p;
  p.open = [r] { return kotak_open_order_feed(r->url, r->session, r->timings); };
  // This lambda is itself a coroutine and reads `r` from its closure, so `p.install` must outlive
  // the task it returns. Replacing the socket in place makes `receive` and `lost` act on the new
  // one.
  p.install = [r](net::WebSocket socket) -> rt::Task<bool> {
    r->socket = std::move(socket);
    co_return true;
  };
  p.receive = [r] { return r->socket.receive(); };
  p.handle = [r](Frame frame) { return handle_frame(r, std::move(frame)); };
  p.connected = [r] {
    // Set before the callback, so that the callback already sees the feed as connected.
    r->connected->store(true);
    if (r->on_connected) r->on_connected();
  };
  p.lost = [r] {
    r->connected->store(false);
    r->socket.abort();
    if (r->on_disconnected) r->on_disconnected();
  };
  p.attempt_failed = [](const KotakError& e, rt::Duration) {
    flog::error(kLogTarget, "order feed reconnect failed: " + kotak_error_display(e));
    return true;
  };
  p.round_failed = market::feed::client::kotak_round_failed(kLogTarget, kOrderFeedExhausted);
  return p;
}

rt::Task<void> kotak_run_order_feed(std::shared_ptr<Reader> r,
                                    broker_core::runtime::ReconnectPolicy policy,
                                    std::shared_ptr<market::feed::client::WorkerControl> control) {
  // Starts as Connected because kotak_order_feed_connect has already opened the socket and
  // received its acknowledgement.
  co_await broker_core::runtime::supervise_feed(
      order_feed_ports(std::move(r)),
      market::feed::client::kotak_feed_options(policy, std::move(control)),
      broker_core::runtime::FeedStart::Connected);
}

}  // namespace

std::string kotak_order_feed_handshake(std::string_view token, std::string_view sid) {
  std::string line = "{type:cn,Authorization:";
  line += token;
  line += ",Sid:";
  line += sid;
  line += ",src:WEB}";
  return line;
}

// `ws` is a handle to the caller's connection: the caller goes on using its own after a yes.
rt::Task<bool> kotak_await_order_feed_ack(net::WebSocket ws, rt::TimePoint deadline) {
  for (;;) {
    // The deadline is a fixed point in time, so skipped frames and pings do not extend the wait: a
    // ping after 9 s of a 10 s limit leaves 1 s.
    auto frame = co_await ws.receive_until(deadline);
    if (!frame || frame->kind == net::FrameKind::Close) co_return false;
    if (frame->kind == net::FrameKind::Ping) {
      // A pong carries the ping's own payload, as the WebSocket protocol requires.
      if (!ws.try_send(net::Message::pong(std::string(frame->payload())))) co_return false;
      continue;
    }
    if (frame->kind != net::FrameKind::Text) continue;
    auto doc = foundation::json::parse(frame->payload());
    if (!doc || !doc->is_object()) continue;
    const auto type = doc->find("type");
    if (type == doc->end() || !type->is_string() || *type != "cn") continue;
    const auto ak = doc->find("ak");
    // The first "cn" frame decides. A missing or non-string "ak" is a no and not a reason to wait
    // for another frame; "Ok" and "OK" are both a yes.
    co_return ak != doc->end() && ak->is_string() &&
        foundation::text::iequals(ak->get_ref<const std::string&>(), "ok");
  }
}

rt::Task<std::expected<net::WebSocket, KotakError>> kotak_open_order_feed(
    std::string url, SharedKotakSession session, OrderFeedTimings timings) {
  net::WsConnectOptions options;
  options.handshake_timeout = timings.open;
  // The handshake limit covers resolution, TCP, TLS and the upgrade; the outer one is a
  // backstop so that an open always ends in bounded time.
  auto opened = co_await rt::timeout(timings.open + std::chrono::milliseconds(200),
                                     net::connect_websocket(url, options));
  if (!opened) {
    co_return std::unexpected(KotakError::feed("websocket connect failed: timed out"));
  }
  if (!*opened) {
    co_return std::unexpected(
        KotakError::feed("websocket connect failed: " + opened->error().message));
  }
  net::WebSocket ws = std::move(**opened);
  std::string line;
  {
    // The read guard ends with this block, so the session is not held during the send and the wait
    // for the acknowledgement.
    auto s = co_await session->read();
    line = kotak_order_feed_handshake(s->token, s->sid);
  }
  auto sent = co_await ws.send(net::Message::text(std::move(line)));
  if (!sent) {
    ws.abort();
    co_return std::unexpected(KotakError::feed("handshake send failed: " + sent.error().message));
  }
  // This limit starts after the send. With the defaults an open can take about 10.2 s to connect
  // and another 10 s here, besides the send itself.
  const bool acked =
      co_await kotak_await_order_feed_ack(ws, std::chrono::steady_clock::now() + timings.ack);
  if (!acked) {
    ws.abort();
    co_return std::unexpected(KotakError::feed(std::string(kOrderFeedNotAuthenticated)));
  }
  co_return ws;
}

rt::Task<std::expected<void, KotakError>> kotak_order_feed_connect(OrderFeedClient& client) {
  if (client.worker) {
    // A reader waiting to reconnect tries at once.
    client.control->wake.notify_all();
    co_return std::expected<void, KotakError>{};
  }
  // Checked before anything is opened; the spawn below can still be refused if the group closes
  // during the awaits.
  if (client.tasks.closed()) co_return std::unexpected(KotakError::feed(std::string(kStopping)));
  std::string url;
  if (client.url_override && !client.url_override->empty()) {
    url = *client.url_override;
  } else {
    // The URL is copied out so that the guard is released before the open, which reads the session
    // again.
    auto s = co_await client.session->read();
    url = s->order_feed_url;
  }
  if (url.empty()) co_return std::unexpected(KotakError::feed("no order feed URL configured"));
  auto opened = co_await kotak_open_order_feed(url, client.session, client.timings);
  // A failed open returns before the flag or the sender is touched, so the same client can try
  // again.
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  client.connected->store(true);
  if (!client.message_sender) {
    opened->abort();
    co_return std::unexpected(KotakError::feed("client already connected"));
  }
  auto r = std::make_shared<Reader>(Reader{
      std::move(*opened), std::move(*client.message_sender), client.connected, client.session,
      std::move(url), client.timings, client.on_disconnected, client.on_connected});
  // An optional whose content was moved out still counts as filled, so it is reset to show that
  // the sender is gone.
  client.message_sender.reset();
  auto ex = co_await boost::asio::this_coro::executor;
  auto reader = client.tasks.spawn(
      ex, "order feed", kotak_run_order_feed(std::move(r), client.reconnect, client.control));
  // Refused: the group closed meanwhile (the back end is stopping); the socket went with it.
  if (!reader) co_return std::unexpected(KotakError::feed(std::string(kStopping)));
  client.worker.emplace(std::move(*reader));
  if (client.on_connected) client.on_connected();
  co_return std::expected<void, KotakError>{};
}

std::optional<OrderFeedEvent> kotak_parse_order_feed_message(std::string_view text) {
  auto message = orders::read_order_feed_message(text);
  if (!message) return std::nullopt;
  if (message->type == orders::kOrderMessageType) {
    auto order = orders::read_order_data(message->data);
    if (!order) return std::nullopt;
    return OrderFeedEvent{OrderUpdate{std::move(*order)}};
  }
  // Any type other than kOrderMessageType is read as a position, so a further message type would
  // need its own branch before this line.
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
    // The handle is taken out before the await, so the client no longer records a reader while the
    // old one is ending. The join makes sure that the old reader is done before the new queue goes
    // in.
    auto reader = std::move(*client.worker);
    client.worker.reset();
    reader.abort();
    (void)co_await reader.join();
  }
  client.message_sender.reset();
  auto [tx, rx] = rt::mpsc::channel<OrderFeedEvent>(kOrderFeedQueueSize);
  client.message_sender.emplace(std::move(tx));
  // Replaces a receiver still held here. A consumer that took the earlier one must take this one
  // to get later events.
  client.messages.emplace(std::move(rx));
}

}  // namespace revud_iri_diradad::trading::feed::client
