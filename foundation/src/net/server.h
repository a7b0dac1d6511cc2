// foundation/net HTTP server: serves a `Handler` on a listening socket the caller hands in.
//
// One coroutine per connection reads a request, runs the handler, writes the response and loops
// while the client keeps the connection alive (HTTP/1.1 keep-alive, pipelining in order). The
// request head and body are limited in size; the body limit and its refusal can be chosen per
// request from the head (`ServerOptions::body_limit`), before any body byte is read. A request
// with `Expect: 100-continue` gets the interim 100 once its body is admitted.
//
// Stop: when the stop token fires, the server stops accepting and lets requests in flight finish;
// every response from then on carries `Connection: close`. Idle keep-alive connections stay open
// for `stop_linger`, so that a request the peer sends on one meanwhile is answered rather than
// reset; then they are closed (our side first, what still arrives is read and dropped). After
// `shutdown_grace` the server aborts what is left (upgraded WebSocket sessions included) and
// closes every connection; `serve` returns once every connection is gone.
//
// `ServerConnection` gives the same building blocks one at a time (accept, read a request, write
// a response or raw bytes, upgrade to a WebSocket, drop) for test fakes that misbehave on
// purpose.
//
// Thread safety: a Listener is used by one server (or one accept loop) at a time. Handlers run
// concurrently on the runtime's threads, each connection on its own strand of the underlying
// I/O executor (also when the listener was made, or `serve` runs, on a task's strand).
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/net/websocket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace foundation::net {

struct NetError {
  std::string message;  // "what: detail", e.g. "bind: Address already in use"
};

// The option and limit records below have constructors rather than being aggregates: GCC 12
// destroys an aggregate temporary twice when it is written inside a co_await expression
// (`co_await serve(l, h, {}, stop)`).

// TLS for a listener: a PEM certificate chain (leaf first) and its PEM private key.
struct ServerTls {
  ServerTls() = default;
  ServerTls(std::string chain_pem, std::string key_pem)
      : certificate_chain_pem(std::move(chain_pem)), private_key_pem(std::move(key_pem)) {}

  std::string certificate_chain_pem;
  std::string private_key_pem;
};

// A listening TCP socket.
class Listener {
 public:
  Listener() = default;
  // Binds `address` ("127.0.0.1", "::1", ...) and `port` (0 picks a free port) and listens.
  [[nodiscard]] static std::expected<Listener, NetError> bind(runtime::Executor ex,
                                                              const std::string& address,
                                                              std::uint16_t port);
  // Takes over a socket that is already bound and listening (a native descriptor).
  [[nodiscard]] static std::expected<Listener, NetError> adopt(runtime::Executor ex,
                                                               int native_socket);
  // Serves TLS on every connection accepted from now on. Fails on an unusable certificate or key.
  [[nodiscard]] std::expected<void, NetError> use_tls(const ServerTls& tls);

  [[nodiscard]] bool valid() const { return impl_ != nullptr; }
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string address() const;
  // Closes the socket (an accept in progress fails).
  void close();

  struct Impl;
  [[nodiscard]] const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// The body limit of one request and the answer sent when a body is larger.
struct BodyLimit {
  BodyLimit() = default;
  BodyLimit(std::size_t max, Response answer) : max_bytes(max), refusal(std::move(answer)) {}

  std::size_t max_bytes = 2 * 1024 * 1024;
  Response refusal = Response::text(413, "Request body is too large");
};

struct ServerOptions {
  ServerOptions() = default;

  std::size_t max_header_bytes = 16 * 1024;  // request line and fields; larger: 431
  BodyLimit body;                            // the default for every request
  // Chooses the limit for one request from its head (method, target, fields; empty body);
  // nullopt keeps `body`.
  std::function<std::optional<BodyLimit>(const Request& head)> body_limit;
  runtime::Duration idle_timeout = std::chrono::seconds(60);   // waiting for / reading a head
  runtime::Duration body_timeout = std::chrono::seconds(60);   // reading a body
  runtime::Duration write_timeout = std::chrono::seconds(60);  // writing a response
  runtime::Duration shutdown_grace = std::chrono::seconds(5);  // for requests in flight at stop
  // How long idle keep-alive connections stay open after the stop (at most `shutdown_grace`):
  // a request that arrives on one meanwhile is answered, with `Connection: close`.
  runtime::Duration stop_linger = std::chrono::milliseconds(500);
  runtime::Duration tls_handshake_timeout = std::chrono::seconds(10);
};

// Serves `handler` on `listener` until `stop` fires and every connection is closed (see above).
// A handler that throws is answered 500; an aborted handler ends its connection.
[[nodiscard]] Task<void> serve(Listener listener, Handler handler, ServerOptions options,
                               runtime::CancellationToken stop);

// One accepted connection, driven step by step.
class ServerConnection {
 public:
  ServerConnection() = default;
  // Waits for the next connection (and its TLS handshake when the listener has TLS).
  [[nodiscard]] static Task<std::expected<ServerConnection, NetError>> accept(Listener listener);

  // Reads the next request (whole body, at most `max_body` bytes). Fails with "closed" when the
  // peer closed the connection between requests.
  [[nodiscard]] Task<std::expected<Request, NetError>> read_request(std::size_t max_body = 64 *
                                                                                           1024 *
                                                                                           1024);
  // Writes `response` (Content-Length set from the body) with or without `Connection: close`.
  [[nodiscard]] Task<std::expected<void, NetError>> write_response(Response response,
                                                                   bool keep_alive = true);
  // Writes bytes as they are (a hand-made head, part of a body ...).
  [[nodiscard]] Task<std::expected<void, NetError>> write_raw(std::string bytes);
  // Completes the WebSocket handshake for `req` (read from this connection); the connection
  // then belongs to the returned session. Fields in `extra` are added to the 101.
  [[nodiscard]] Task<std::expected<WebSocket, NetError>> upgrade(const Request& req,
                                                                 WsOptions options = {},
                                                                 Headers extra = {});
  // Closes the connection at once.
  void close();

  [[nodiscard]] const std::string& peer() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace foundation::net
