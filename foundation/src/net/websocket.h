// foundation/net WebSocket sessions: the server side (accepted on an HTTP route) and the client
// side (`connect_websocket`, ws:// and wss://) share one session type, `WebSocket`.
//
// A session runs one reader and one writer of its own. Received messages and control frames
// wait in a small inbox for `receive()`; a peer that sends faster than the inbox is drained is
// slowed down by TCP. Outgoing frames go through a bounded queue drained by the writer, so a
// publisher never waits for the network: `try_send` only queues, and when the queue is full the
// reader on the other end is too slow and the session is cut off at once (the connection is
// torn down, `try_send` and every later call report SlowConsumer). Each frame write is limited
// by `write_timeout`; a write that takes longer tears the connection down (WriteTimeout). These
// limits and those of `send` are kept by one timer per session, not one per frame.
//
// Pings from the peer are answered with a pong carrying the same payload by the session itself,
// as they are read; they (and pongs) are also delivered to `receive()` so that the application
// can see them. They count against the inbox like any message: one that finds no room (a place
// is kept for the message being read) is still answered but not delivered, so a peer that sends
// only pings cannot grow the inbox while its reader lags. A close frame from the peer is answered
// by the session and delivered as a Close message; after it, `receive()` reports Closed.
//
// Thread safety: a WebSocket is a handle; copies share one session, and every member may be
// called from any thread and task. One task at a time should call `receive()`. The session ends
// (its connection is torn down) when the last handle is dropped, when a close handshake ends, or
// on an error. Like every socket, a session must not outlive the runtime it runs on.
#pragma once

#include "foundation/src/net/http.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace foundation::net {

enum class FrameKind : std::uint8_t { Text, Binary, Ping, Pong, Close };

// Messages and close frames have constructors rather than being aggregates: GCC 12 copies an
// aggregate temporary inside a co_await expression bit by bit, breaking its strings.
struct Message {
  Message() = default;
  Message(FrameKind k, std::string d, std::optional<std::uint16_t> code = std::nullopt)
      : kind(k), data(std::move(d)), close_code(code) {}

  FrameKind kind = FrameKind::Text;
  std::string data;  // the payload; for Close the reason text
  // Close only: the status code, nullopt when the close frame carried none.
  std::optional<std::uint16_t> close_code;
  // An outgoing payload shared with other sessions (one event serialized once for every
  // client); when set it is what is sent and `data` is not used. Received messages never set it.
  std::shared_ptr<const std::string> shared;

  // The payload to send: `shared` when set, else `data`. Lives as long as the message.
  [[nodiscard]] std::string_view payload() const {
    return shared ? std::string_view(*shared) : std::string_view(data);
  }

  [[nodiscard]] static Message text(std::string s) { return {FrameKind::Text, std::move(s), {}}; }
  // A text frame whose payload is shared, not copied (it must not change while queued).
  [[nodiscard]] static Message shared_text(std::shared_ptr<const std::string> s) {
    Message m(FrameKind::Text, {});
    m.shared = std::move(s);
    return m;
  }
  [[nodiscard]] static Message binary(std::string s) {
    return {FrameKind::Binary, std::move(s), {}};
  }
  [[nodiscard]] static Message ping(std::string s) { return {FrameKind::Ping, std::move(s), {}}; }
  [[nodiscard]] static Message pong(std::string s) { return {FrameKind::Pong, std::move(s), {}}; }
  bool operator==(const Message& o) const {
    return kind == o.kind && payload() == o.payload() && close_code == o.close_code;
  }
};

// The status code and reason sent in a close frame.
struct CloseFrame {
  CloseFrame() = default;
  CloseFrame(std::uint16_t c, std::string r = {}) : code(c), reason(std::move(r)) {}

  std::uint16_t code = 1000;
  std::string reason;
};

struct WsError {
  enum class Kind {
    Closed,        // the close handshake happened, the peer went away, or the session was dropped
    Io,            // a read or write failed (protocol error, reset, message too large ...)
    WriteTimeout,  // a frame could not be written in time
    SlowConsumer,  // the outgoing queue overflowed: the peer reads too slowly
    Elapsed,       // receive_until only: nothing came before the deadline; the session goes on
  };
  Kind kind = Kind::Closed;
  std::string message;
};

struct WsOptions {
  std::size_t max_message_bytes = 16 * 1024 * 1024;  // largest message accepted from the peer
  std::size_t max_queued_messages = 1024;            // outgoing queue, in frames
  std::size_t max_queued_bytes = 64 * 1024 * 1024;   // outgoing queue, in payload bytes
  std::size_t inbox_messages = 256;                  // received messages held for receive()
  runtime::Duration write_timeout = std::chrono::seconds(30);  // per frame
  runtime::Duration close_timeout = std::chrono::seconds(5);   // for the peer's close reply
};

class WebSocket {
 public:
  WebSocket() = default;  // no session: every call reports Closed

  // False once the session has ended (or was never connected).
  [[nodiscard]] bool is_open() const;
  // Why the session ended, once it has.
  [[nodiscard]] std::optional<WsError> end_reason() const;
  // Frames waiting in the outgoing queue.
  [[nodiscard]] std::size_t queued() const;

  // The next message or control frame from the peer; the session's end reason once the inbox is
  // drained and the session has ended. Cancelling the await takes nothing out of the inbox.
  [[nodiscard]] Task<std::expected<Message, WsError>> receive() const;
  // As receive, ending at `deadline` with Elapsed when nothing came by then (one wait, not a
  // receive raced against a timer: a message is never taken by a call that reports Elapsed).
  [[nodiscard]] Task<std::expected<Message, WsError>> receive_until(
      runtime::TimePoint deadline) const;

  // Queues a frame without waiting (Text, Binary, Ping or Pong; Close queues a close frame with
  // the message's code and text). On a full queue the session is cut off (SlowConsumer).
  [[nodiscard]] std::expected<void, WsError> try_send(Message m) const;

  // Queues a frame and waits until it was handed to the connection. With `limit`, the session
  // is torn down when the frame is not written within `limit` of the call (WriteTimeout).
  // Cancelling the await does not take the frame back.
  [[nodiscard]] Task<std::expected<void, WsError>> send(
      Message m, std::optional<runtime::Duration> limit = std::nullopt) const;

  // Queues a close frame (after the frames already queued) and waits until it is written, at
  // most `limit`; nullopt sends a close frame without status code. The session then waits up to
  // `close_timeout` for the peer's reply before it tears the connection down. Later sends fail.
  [[nodiscard]] Task<std::expected<void, WsError>> close(std::optional<CloseFrame> frame,
                                                         runtime::Duration limit) const;

  // Tears the connection down at once (no close frame).
  void abort() const;

  struct State;
  struct Handle;
  explicit WebSocket(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  [[nodiscard]] const std::shared_ptr<Handle>& handle() const { return h_; }

 private:
  std::shared_ptr<Handle> h_;
};

// --- server side

// Runs an accepted session: receives the upgrade request (with its route parameters) and the
// session. The connection ends when the handler returns.
using WebSocketHandler = std::function<Task<void>(Request, WebSocket)>;

// Accepts `req` as a WebSocket upgrade: yields the 101 response for the handler to return. The
// server completes the handshake once that response has passed every layer unchanged in status,
// then runs `handler`; a layer that answers otherwise refuses the upgrade. Fields added to the
// returned response are sent with the 101. A request that is not a valid upgrade yields 400
// "Expected a WebSocket upgrade request" (426 with `Sec-WebSocket-Version: 13` for another
// protocol version).
[[nodiscard]] Response accept_websocket(const Request& req, WebSocketHandler handler,
                                        WsOptions options = {});

// A route handler that accepts every valid upgrade with `handler` (and refuses the rest, before
// `handler` runs, as `accept_websocket` does).
[[nodiscard]] Handler websocket_route(WebSocketHandler handler, WsOptions options = {});

// --- client side

// Has a constructor rather than being an aggregate, as `Message` (see there).
struct WsConnectOptions {
  WsConnectOptions() = default;

  Headers headers;                                                 // extra handshake fields
  runtime::Duration handshake_timeout = std::chrono::seconds(30);  // resolve to the 101
  std::string extra_ca_file;  // PEM certificates trusted besides the system store (tests)
  WsOptions session;
};

struct WsConnectError {
  enum class Kind {
    InvalidUrl,  // not a ws:// or wss:// URL, or an invalid header; nothing was sent
    Connect,     // name resolution or TCP connection failed
    Tls,         // TLS handshake or certificate / host-name check failed
    Timeout,     // the handshake did not complete within handshake_timeout
    Refused,     // the server answered the upgrade with an HTTP response: see http_status
    Handshake,   // another failure during the WebSocket handshake
  };
  Kind kind = Kind::Handshake;
  std::string message;
  int http_status = 0;  // Refused: the status of the server's answer (401, 403, ...)
  std::string body;     // Refused: the body of the server's answer
};

// Connects to a ws:// or wss:// URL. TLS verifies the certificate chain against the system
// trust store (OpenSSL's default paths) plus `extra_ca_file`, and the host name (or IP address)
// against the certificate; SNI is sent for host names. Cancelling the await abandons the attempt.
[[nodiscard]] Task<std::expected<WebSocket, WsConnectError>> connect_websocket(
    std::string url, WsConnectOptions options = {});

}  // namespace foundation::net
