// The HTTP server: one coroutine per connection (read, route, write, loop), errors as values.
#include "foundation/src/net/beast_internal.h"

#include "foundation/src/text/ascii.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <unordered_map>
#include <variant>

namespace foundation::net {

using namespace detail;
namespace websocket = beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a connection closed by the stop reads what its peer still sends.
constexpr auto kStopDrain = std::chrono::milliseconds(200);

NetError net_error(std::string_view what, const boost::system::error_code& ec) {
  return NetError{std::string(what) + ": " + ec.message()};
}

void append_unsigned(std::string& out, std::uint64_t v) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

// A response that sets `Connection: close` ends its connection.
bool asks_close(const Response& r) {
  for (const auto& [name, value] : r.headers) {
    if (text::iequals(name, "Connection") && text::iequals(value, "close")) return true;
  }
  return false;
}

bool is_close_error(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == beast::error::timeout ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::broken_pipe;
}

// What reading one request produced.
struct ReadOutcome {
  enum class Kind { Ok, Closed, Refused, Failed };
  Kind kind = Kind::Failed;
  Request request;
  bool keep_alive = false;
  Response refusal;   // Refused: answer this, then close
  std::string error;  // Closed / Failed
};

struct ReadLimits {
  std::size_t max_header_bytes = 16 * 1024;
  BodyLimit body;
  const std::function<std::optional<BodyLimit>(const Request&)>* body_limit = nullptr;
  runtime::Duration idle_timeout = std::chrono::seconds(60);
  runtime::Duration body_timeout = std::chrono::seconds(60);
  // Set to true once a request head has arrived: from then on the request is in hand and the
  // stop must not take it away.
  bool* head_seen = nullptr;
};

// One connection's HTTP/1 exchange, independent of the stream type.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Task<ReadOutcome> read_request(const ReadLimits& limits) = 0;
  virtual Task<boost::system::error_code> write_response(Response r, bool keep_alive,
                                                         bool head_only, unsigned version,
                                                         runtime::Duration timeout) = 0;
  virtual Task<boost::system::error_code> write_raw(std::string bytes,
                                                    runtime::Duration timeout) = 0;
  virtual Task<std::expected<WebSocket, std::string>> upgrade(const UpgradeHead& head,
                                                              const Headers& extra,
                                                              const WsOptions& options) = 0;
  // Closes the socket; pending operations fail.
  virtual void close() = 0;
  // Cancels the pending read (it ends as Closed); the socket stays open.
  virtual void cancel_read() = 0;
  // Half-closes the sending side after the last response.
  virtual void shutdown_send() = 0;
  // Reads and drops what the peer still sends, until it closes or `limit` passes, so that a
  // refusal sent before the body was read reaches the peer instead of being lost to a reset.
  virtual Task<void> drain(runtime::Duration limit) = 0;
  const std::string& peer() const { return peer_; }

 protected:
  std::string peer_;
};

template <class Stream>
class ConnImpl final : public Conn {
 public:
  explicit ConnImpl(Stream s) : stream_(std::move(s)) {
    boost::system::error_code ec;
    auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    if (!ec) peer_ = endpoint_text(ep);
  }

  Task<ReadOutcome> read_request(const ReadLimits& limits) override {
    ReadOutcome out;
    if (upgraded_) {
      out.kind = ReadOutcome::Kind::Failed;
      out.error = "connection upgraded";
      co_return out;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(boost::none);
    lowest().expires_after(limits.idle_timeout);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
    if (ec) {
      if (ec == http::error::header_limit) {
        out.kind = ReadOutcome::Kind::Refused;
        out.refusal = Response::text(431, "Request header fields too large");
      } else if (is_close_error(ec) || ec == http::error::partial_message) {
        out.kind = ReadOutcome::Kind::Closed;
        out.error = ec.message();
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        out.kind = ReadOutcome::Kind::Refused;
        out.refusal = Response::text(400, "Bad Request");
      } else {
        out.kind = ReadOutcome::Kind::Failed;
        out.error = ec.message();
      }
      co_return out;
    }
    if (limits.head_seen) *limits.head_seen = true;
    auto& msg = parser.get();
    Request req = request_from_head(msg.base());
    req.peer = peer_;
    BodyLimit limit = limits.body;
    if (limits.body_limit && *limits.body_limit) {
      if (auto chosen = (*limits.body_limit)(req)) limit = std::move(*chosen);
    }
    if (auto cl = parser.content_length(); cl && *cl > limit.max_bytes) {
      out.kind = ReadOutcome::Kind::Refused;
      out.refusal = std::move(limit.refusal);
      co_return out;
    }
    if (!parser.is_done()) {
      auto expect = msg[http::field::expect];
      if (text::iequals(expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, msg.version()};
        lowest().expires_after(limits.body_timeout);
        auto [wec, wn] = co_await http::async_write(stream_, cont, kTuple);
        if (wec) {
          out.kind = ReadOutcome::Kind::Closed;
          out.error = wec.message();
          co_return out;
        }
      }
      parser.body_limit(limit.max_bytes);
      lowest().expires_after(limits.body_timeout);
      auto [bec, bn] = co_await http::async_read(stream_, buffer_, parser, kTuple);
      if (bec == http::error::body_limit) {
        out.kind = ReadOutcome::Kind::Refused;
        out.refusal = std::move(limit.refusal);
        co_return out;
      }
      if (bec) {
        out.kind = is_close_error(bec) ? ReadOutcome::Kind::Closed : ReadOutcome::Kind::Failed;
        out.error = bec.message();
        co_return out;
      }
    }
    lowest().expires_never();
    out.keep_alive = msg.keep_alive();
    if (websocket::is_upgrade(msg)) {
      auto offer = std::make_shared<UpgradeOffer>();
      offer->head = UpgradeHead(msg.base());
      req.upgrade_offer_ = std::move(offer);
    }
    req.body = std::move(msg.body());
    out.request = std::move(req);
    out.kind = ReadOutcome::Kind::Ok;
    co_return out;
  }

  Task<boost::system::error_code> write_response(Response r, bool keep_alive, bool head_only,
                                                 unsigned version,
                                                 runtime::Duration timeout) override {
    // The head is written here into a buffer the connection keeps, and goes out with the body in
    // one gathered write: the general message serializer costs more than the rest of a small
    // reply's path in user space.
    std::string& head = head_;
    head.clear();
    head += "HTTP/";
    head += static_cast<char>('0' + version / 10 % 10);
    head += '.';
    head += static_cast<char>('0' + version % 10);
    head += ' ';
    const unsigned status = static_cast<unsigned>(r.status);
    append_unsigned(head, status);
    head += ' ';
    head += http::obsolete_reason(static_cast<http::status>(status));
    head += "\r\n";
    for (const auto& [name, value] : r.headers) {
      if (text::iequals(name, "Content-Length") || text::iequals(name, "Transfer-Encoding") ||
          text::iequals(name, "Connection")) {
        continue;
      }
      // A field that would change the message's framing is dropped, never sent.
      if (!valid_header_name(name) || !valid_header_value(value)) continue;
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    const bool keep = keep_alive && !asks_close(r);
    if (version >= 11 && !keep) head += "Connection: close\r\n";
    if (version < 11 && keep) head += "Connection: keep-alive\r\n";
    // No body, and no length, for the statuses that never carry one; a HEAD answer carries the
    // length its GET would have.
    const bool no_body = status < 200 || status == 204 || status == 304;
    if (!no_body) {
      head += "Content-Length: ";
      append_unsigned(head, r.body.size());
      head += "\r\n";
    }
    head += "\r\n";
    const std::array<asio::const_buffer, 2> parts{
        asio::buffer(head), no_body || head_only ? asio::const_buffer() : asio::buffer(r.body)};
    lowest().expires_after(timeout);
    auto [ec, n] = co_await asio::async_write(stream_, parts, kTuple);
    lowest().expires_never();
    co_return ec;
  }

  Task<boost::system::error_code> write_raw(std::string bytes, runtime::Duration timeout) override {
    lowest().expires_after(timeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), kTuple);
    lowest().expires_never();
    co_return ec;
  }

  Task<std::expected<WebSocket, std::string>> upgrade(const UpgradeHead& head, const Headers& extra,
                                                      const WsOptions& options) override {
    if (upgraded_) co_return std::unexpected(std::string("connection already upgraded"));
    upgraded_ = true;
    lowest().expires_never();
    co_return co_await ws_accept(std::move(stream_), head, extra, options);
  }

  void close() override {
    if (upgraded_) return;
    boost::system::error_code ec;
    lowest().socket().close(ec);
  }

  void cancel_read() override {
    if (upgraded_) return;
    lowest().cancel();
  }

  Task<void> drain(runtime::Duration limit) override {
    if (upgraded_) co_return;
    lowest().expires_after(limit);
    std::array<char, 16 * 1024> scratch;
    std::size_t total = 0;
    while (total < 8 * 1024 * 1024) {
      auto [ec, n] = co_await lowest().async_read_some(asio::buffer(scratch), kTuple);
      if (ec) break;
      total += n;
    }
    lowest().expires_never();
  }

  void shutdown_send() override {
    if (upgraded_) return;
    boost::system::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  Stream stream_;
  beast::flat_buffer buffer_;
  std::string head_;  // the last response's head, its storage kept for the next
  bool upgraded_ = false;
};

// Wraps an accepted socket, running the TLS handshake when the listener has TLS.
Task<std::expected<std::shared_ptr<Conn>, std::string>> make_conn(
    tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, runtime::Duration handshake) {
  if (!tls) co_return std::make_shared<ConnImpl<PlainStream>>(PlainStream(std::move(socket)));
  TlsStream stream(PlainStream(std::move(socket)), *tls);
  beast::get_lowest_layer(stream).expires_after(handshake);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) co_return std::unexpected("TLS handshake: " + ec.message());
  beast::get_lowest_layer(stream).expires_never();
  co_return std::make_shared<ConnImpl<TlsStream>>(std::move(stream));
}

// Accepts the next connection; the socket runs on `socket_ex`.
Task<std::pair<boost::system::error_code, tcp::socket>> accept_one(
    std::shared_ptr<Listener::Impl> l, runtime::Executor socket_ex) {
  auto [ec, socket] = co_await l->acceptor.async_accept(socket_ex, kTuple);
  // An accept stopped by the caller's cancellation (a lost race) unwinds rather than reporting
  // operation_aborted, which would win the race as a value.
  if (ec == asio::error::operation_aborted) co_await runtime::unwind_if_cancelled();
  if (!ec) {
    // Replies and frames go out as soon as they are written: no Nagle delay behind an
    // unacknowledged segment (small frames would otherwise wait for the peer's delayed ACK).
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
  }
  co_return std::pair<boost::system::error_code, tcp::socket>(ec, std::move(socket));
}

// --- serve()

struct ConnCtl {
  explicit ConnCtl(runtime::Executor s) : strand(std::move(s)) {}
  // Serial: an I/O shard (one thread) or a strand.
  runtime::Executor strand;
  // The members below are touched on `strand` only.
  bool busy = true;  // false while waiting for the head of the next request
  std::weak_ptr<Conn> conn;
  WebSocket ws;  // set while an upgraded session runs
  asio::cancellation_signal signal;
};

struct ServeState {
  Handler handler;
  ServerOptions options;
  std::atomic<bool> stopping{false};
  // Set when the stop's linger has passed: idle connections close from then on.
  std::atomic<bool> closing_idle{false};
  std::mutex mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<ConnCtl>> conns;
  std::uint64_t next_id = 0;
  runtime::Notify changed;
};

Response internal_error() {
  return Response::text(500, "Internal Server Error");
}

Task<Response> call_handler(const Handler& handler, Request req) {
  try {
    co_return co_await handler(std::move(req));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the connection is being aborted
  } catch (...) {
  }
  co_return internal_error();
}

Task<void> run_ws_handler(std::shared_ptr<UpgradeAction> action, WebSocket ws) {
  try {
    co_await action->handler(std::move(action->request), ws);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
}

Task<void> run_connection(std::shared_ptr<ServeState> st, std::shared_ptr<ConnCtl> ctl,
                          tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
  auto made = co_await make_conn(std::move(socket), tls, st->options.tls_handshake_timeout);
  if (!made) co_return;
  std::shared_ptr<Conn> conn = std::move(*made);
  ctl->conn = conn;
  const auto& o = st->options;
  ReadLimits limits{o.max_header_bytes, o.body,         &o.body_limit,
                    o.idle_timeout,     o.body_timeout, &ctl->busy};
  for (;;) {
    // While the server stops, a connection whose last response promised to stay open keeps
    // reading until the linger has passed: the peer may already have sent its next request,
    // which gets an answer (with `Connection: close`) rather than a reset.
    if (st->closing_idle) break;
    ctl->busy = false;
    auto rd = co_await conn->read_request(limits);
    ctl->busy = true;
    if (rd.kind == ReadOutcome::Kind::Closed || rd.kind == ReadOutcome::Kind::Failed) break;
    if (rd.kind == ReadOutcome::Kind::Refused) {
      // The unread body makes the connection unusable: answer and close.
      auto ec =
          co_await conn->write_response(std::move(rd.refusal), false, false, 11, o.write_timeout);
      if (!ec) {
        conn->shutdown_send();
        co_await conn->drain(std::chrono::seconds(1));
      }
      break;
    }
    const unsigned version = rd.request.version;
    const bool head_only = rd.request.method == "HEAD";
    const auto offer = rd.request.upgrade_offer_;
    Response res = co_await call_handler(st->handler, std::move(rd.request));
    if (res.upgrade && res.status == 101 && offer && res.upgrade->request.upgrade_offer_ == offer) {
      auto action = res.upgrade;
      auto ws = co_await conn->upgrade(offer->head, res.headers, action->options);
      if (!ws) break;
      ctl->ws = *ws;
      co_await run_ws_handler(action, *ws);
      co_await ws_finish(*ws);
      co_return;
    }
    if (res.status == 101) res = internal_error();
    const bool keep = rd.keep_alive && !st->stopping && !asks_close(res);
    auto ec =
        co_await conn->write_response(std::move(res), keep, head_only, version, o.write_timeout);
    if (ec || !keep) break;
  }
  conn->shutdown_send();
  // A request that crosses the closing end in flight is read and dropped instead of being
  // answered by a reset (which could also destroy the last response before the peer read it).
  if (st->stopping) co_await conn->drain(kStopDrain);
  conn->close();
}

void spawn_connection(const std::shared_ptr<ServeState>& st, runtime::Executor strand,
                      tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
  auto ctl = std::make_shared<ConnCtl>(std::move(strand));
  std::uint64_t id;
  {
    std::lock_guard lk(st->mu);
    id = st->next_id++;
    st->conns.emplace(id, ctl);
  }
  asio::co_spawn(ctl->strand, run_connection(st, ctl, std::move(socket), std::move(tls)),
                 asio::bind_cancellation_slot(ctl->signal.slot(), [st, id](std::exception_ptr) {
                   {
                     std::lock_guard lk(st->mu);
                     st->conns.erase(id);
                   }
                   st->changed.notify_all();
                 }));
}

std::vector<std::shared_ptr<ConnCtl>> snapshot(ServeState& st) {
  std::lock_guard lk(st.mu);
  std::vector<std::shared_ptr<ConnCtl>> out;
  for (auto& [_, c] : st.conns) out.push_back(c);
  return out;
}

}  // namespace

// --- Listener

std::string detail::endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::expected<Listener, NetError> Listener::bind(runtime::Executor ex, const std::string& address,
                                                 std::uint16_t port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(net_error("listen address " + address, ec));
  Listener l;
  l.impl_ = std::make_shared<Impl>(std::move(ex));
  auto& a = l.impl_->acceptor;
  tcp::endpoint ep(addr, port);
  if (a.open(ep.protocol(), ec); ec) return std::unexpected(net_error("open", ec));
  if (a.set_option(asio::socket_base::reuse_address(true), ec); ec) {
    return std::unexpected(net_error("reuse_address", ec));
  }
  if (a.bind(ep, ec); ec) return std::unexpected(net_error("bind", ec));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return std::unexpected(net_error("listen", ec));
  }
  return l;
}

std::expected<Listener, NetError> Listener::adopt(runtime::Executor ex, int native_socket) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(native_socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected(NetError{"adopt: not a socket"});
  }
  Listener l;
  l.impl_ = std::make_shared<Impl>(std::move(ex));
  boost::system::error_code ec;
  l.impl_->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), native_socket, ec);
  if (ec) return std::unexpected(net_error("adopt", ec));
  return l;
}

std::expected<void, NetError> Listener::use_tls(const ServerTls& tls) {
  if (!impl_) return std::unexpected(NetError{"tls: no listener"});
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return std::unexpected(net_error("tls options", ec));
  ctx->use_certificate_chain(asio::buffer(tls.certificate_chain_pem), ec);
  if (ec) return std::unexpected(net_error("tls certificate", ec));
  ctx->use_private_key(asio::buffer(tls.private_key_pem), asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(net_error("tls private key", ec));
  impl_->tls = std::move(ctx);
  return {};
}

std::uint16_t Listener::port() const {
  if (!impl_) return 0;
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string Listener::address() const {
  if (!impl_) return {};
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

void Listener::close() {
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

// --- serve

Task<void> serve(Listener listener, Handler handler, ServerOptions options,
                 runtime::CancellationToken stop) {
  auto l = listener.impl();
  if (!l) co_return;
  auto st = std::make_shared<ServeState>();
  st->handler = std::move(handler);
  st->options = std::move(options);
  // Every connection gets a strand of its own, never one nested in the strand of the task that
  // bound the listener or called serve (that would run every handler of the server one at a
  // time), on the runtime's I/O shards in turn: a connection's reads, handler and writes then
  // stay on one thread with a context of its own, not handed between threads sharing one. A shard
  // is run by one thread, so it is serial without a strand around it.
  const runtime::Executor io_ex = runtime::io_executor(l->acceptor.get_executor());
  for (;;) {
    const runtime::Executor shard = runtime::next_io_shard(io_ex);
    runtime::Executor strand =
        runtime::is_io_shard(shard) ? shard : runtime::Executor(asio::make_strand(shard));
    auto r = co_await runtime::race(accept_one(l, strand), stop.cancelled());
    if (r.index() == 1) break;
    auto& [ec, socket] = std::get<0>(r);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
          !l->acceptor.is_open()) {
        break;
      }
      // Out of descriptors and the like: back off instead of spinning.
      co_await runtime::race(runtime::sleep(std::chrono::milliseconds(50)), stop.cancelled());
      continue;
    }
    spawn_connection(st, std::move(strand), std::move(socket), l->tls);
  }
  st->stopping = true;
  const auto stop_time = std::chrono::steady_clock::now();
  const auto deadline = stop_time + st->options.shutdown_grace;
  // Idle keep-alive connections stay open for the linger, answering what still arrives on them
  // (with `Connection: close`): closing them at once would reset a request already on its way.
  const auto linger_end = stop_time + std::min(st->options.stop_linger, st->options.shutdown_grace);
  for (;;) {
    auto seen = st->changed.epoch();
    {
      std::lock_guard lk(st->mu);
      if (st->conns.empty()) co_return;
    }
    if (std::chrono::steady_clock::now() >= linger_end) break;
    (void)co_await st->changed.wait_until(seen, linger_end);
  }
  st->closing_idle = true;
  for (auto& c : snapshot(*st)) {
    asio::post(c->strand, [c] {
      if (c->busy) return;
      if (auto conn = c->conn.lock()) conn->cancel_read();
    });
  }
  bool killed = false;
  for (;;) {
    auto seen = st->changed.epoch();
    {
      std::lock_guard lk(st->mu);
      if (st->conns.empty()) break;
    }
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      killed = true;
      for (auto& c : snapshot(*st)) {
        asio::post(c->strand, [c] {
          c->signal.emit(asio::cancellation_type::terminal);
          c->ws.abort();
          if (auto conn = c->conn.lock()) conn->close();
        });
      }
    }
    if (killed) {
      (void)co_await st->changed.wait(seen);
    } else {
      (void)co_await st->changed.wait_until(seen, deadline);
    }
  }
}

// --- ServerConnection

struct ServerConnection::Impl {
  std::shared_ptr<Conn> conn;
  unsigned last_version = 11;
};

Task<std::expected<ServerConnection, NetError>> ServerConnection::accept(Listener listener) {
  auto l = listener.impl();
  if (!l) co_return std::unexpected(NetError{"accept: no listener"});
  auto [ec, socket] = co_await accept_one(l, l->acceptor.get_executor());
  if (ec) co_return std::unexpected(net_error("accept", ec));
  auto made = co_await make_conn(std::move(socket), l->tls, std::chrono::seconds(10));
  if (!made) co_return std::unexpected(NetError{made.error()});
  ServerConnection c;
  c.impl_ = std::make_shared<Impl>();
  c.impl_->conn = std::move(*made);
  co_return c;
}

Task<std::expected<Request, NetError>> ServerConnection::read_request(std::size_t max_body) {
  if (!impl_) co_return std::unexpected(NetError{"read: not connected"});
  ReadLimits limits;
  limits.max_header_bytes = 64 * 1024;
  limits.body.max_bytes = max_body;
  limits.idle_timeout = std::chrono::hours(1);
  limits.body_timeout = std::chrono::hours(1);
  auto rd = co_await impl_->conn->read_request(limits);
  if (rd.kind == ReadOutcome::Kind::Ok) {
    impl_->last_version = rd.request.version;
    co_return std::move(rd.request);
  }
  if (rd.kind == ReadOutcome::Kind::Closed) co_return std::unexpected(NetError{"closed"});
  if (rd.kind == ReadOutcome::Kind::Refused) {
    (void)co_await impl_->conn->write_response(std::move(rd.refusal), false, false, 11,
                                               std::chrono::seconds(10));
    co_return std::unexpected(NetError{"read: request refused"});
  }
  co_return std::unexpected(NetError{"read: " + rd.error});
}

Task<std::expected<void, NetError>> ServerConnection::write_response(Response response,
                                                                     bool keep_alive) {
  if (!impl_) co_return std::unexpected(NetError{"write: not connected"});
  auto ec = co_await impl_->conn->write_response(std::move(response), keep_alive, false,
                                                 impl_->last_version, std::chrono::minutes(5));
  if (ec) co_return std::unexpected(net_error("write", ec));
  co_return std::expected<void, NetError>{};
}

Task<std::expected<void, NetError>> ServerConnection::write_raw(std::string bytes) {
  if (!impl_) co_return std::unexpected(NetError{"write: not connected"});
  auto ec = co_await impl_->conn->write_raw(std::move(bytes), std::chrono::minutes(5));
  if (ec) co_return std::unexpected(net_error("write", ec));
  co_return std::expected<void, NetError>{};
}

Task<std::expected<WebSocket, NetError>> ServerConnection::upgrade(const Request& req,
                                                                   WsOptions options,
                                                                   Headers extra) {
  if (!impl_) co_return std::unexpected(NetError{"upgrade: not connected"});
  if (!req.upgrade_offer_) co_return std::unexpected(NetError{"upgrade: not an upgrade request"});
  auto offer = req.upgrade_offer_;
  auto ws = co_await impl_->conn->upgrade(offer->head, extra, options);
  if (!ws) co_return std::unexpected(NetError{"upgrade: " + ws.error()});
  co_return std::move(*ws);
}

void ServerConnection::close() {
  if (impl_) impl_->conn->close();
}

const std::string& ServerConnection::peer() const {
  static const std::string none;
  return impl_ ? impl_->conn->peer() : none;
}

}  // namespace foundation::net
