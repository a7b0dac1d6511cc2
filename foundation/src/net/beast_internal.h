// Internal to foundation/net's own .cpp files: the Beast types behind server.h and websocket.h.
// Nothing outside foundation/src/net includes this header (it pulls in Beast and Asio's TLS).
#pragma once

#include "foundation/src/net/server.h"
#include "foundation/src/net/websocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <expected>
#include <memory>
#include <string>

namespace foundation::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using UpgradeHead = http::request<http::empty_body>;

}  // namespace foundation::net::detail

namespace foundation::net {

struct detail::UpgradeOffer {
  UpgradeHead head;  // the request's head, for the handshake
};

struct detail::UpgradeAction {
  WebSocketHandler handler;
  WsOptions options;
  Request request;  // the accepted request (route parameters included)
};

struct Listener::Impl {
  explicit Impl(runtime::Executor ex) : acceptor(std::move(ex)) {}
  detail::tcp::acceptor acceptor;
  std::shared_ptr<detail::asio::ssl::context> tls;
};

namespace detail {

// Completes the server side of the handshake for `head` on `stream` and starts the session; the
// session owns the stream from then on. Fields of `extra` go into the 101.
Task<std::expected<WebSocket, std::string>> ws_accept(PlainStream stream, const UpgradeHead& head,
                                                      const Headers& extra,
                                                      const WsOptions& options);
Task<std::expected<WebSocket, std::string>> ws_accept(TlsStream stream, const UpgradeHead& head,
                                                      const Headers& extra,
                                                      const WsOptions& options);

// Ends a server-side session after its handler returned: waits up to the close timeout for a
// close handshake in progress, tears the connection down and waits for the reader and writer.
Task<void> ws_finish(WebSocket ws);

// Our request from a Beast request head (body left empty).
template <class Fields>
Request request_from_head(const http::request_header<Fields>& h) {
  Request r(std::string(h.method_string()), std::string(h.target()));
  r.version = h.version();
  for (const auto& f : h) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  return r;
}

std::string endpoint_text(const tcp::endpoint& ep);

}  // namespace detail
}  // namespace foundation::net
