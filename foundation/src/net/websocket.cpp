// WebSocket sessions over Beast: one reader and one writer per session on its own strand, a
// bounded outgoing queue, and the client-side connect (ws:// and wss://).
#include "foundation/src/net/beast_internal.h"
#include "foundation/src/net/url.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <unistd.h>

#include <deque>

namespace foundation::net {

using namespace detail;
namespace websocket = beast::websocket;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
using boost::system::error_code;

WsError ws_error(WsError::Kind kind, std::string message) {
  return WsError{kind, std::move(message)};
}

struct Completion {
  std::mutex mu;
  std::optional<std::expected<void, WsError>> result;
  runtime::Notify notify;

  void complete(std::expected<void, WsError> r) {
    {
      std::lock_guard lk(mu);
      if (result) return;
      result = std::move(r);
    }
    notify.notify_all();
  }
};

Task<std::expected<void, WsError>> wait_done(std::shared_ptr<Completion> c) {
  for (;;) {
    auto seen = c->notify.epoch();
    {
      std::lock_guard lk(c->mu);
      if (c->result) co_return *c->result;
    }
    const bool woke = co_await c->notify.wait(seen);
    if (!woke) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

struct Outgoing {
  Message m;
  std::shared_ptr<Completion> done;            // may be null (try_send)
  std::optional<runtime::TimePoint> limit_at;  // send with a limit: written by then
};

// The stream operations a session needs, whatever the stream type.
class WsIo {
 public:
  virtual ~WsIo() = default;
  virtual Task<std::pair<error_code, Message>> read() = 0;
  virtual Task<error_code> write(const Message& m) = 0;
  virtual void teardown() = 0;
  virtual void on_control(std::function<void(FrameKind, std::string_view)> f) = 0;
};

template <class Next>
class WsIoImpl final : public WsIo {
 public:
  template <class... Args>
  explicit WsIoImpl(std::shared_ptr<asio::ssl::context> ctx, Args&&... args)
      : ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  void configure(const WsOptions& o, const Headers& extra, bool server) {
    ws_.read_message_max(o.max_message_bytes);
    ws_.auto_fragment(false);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    if (server) {
      ws_.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
        res.erase(http::field::server);
        for (const auto& [n, v] : extra) res.insert(n, v);
      }));
    } else {
      ws_.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
        req.erase(http::field::user_agent);
        for (const auto& [n, v] : extra) req.set(n, v);
      }));
    }
  }

  Task<std::pair<error_code, Message>> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, kAsTuple);
    Message m;
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto& r = ws_.reason();
        m.kind = FrameKind::Close;
        m.data = std::string(r.reason.data(), r.reason.size());
        if (r.code != websocket::close_code::none)
          m.close_code = static_cast<std::uint16_t>(r.code);
      }
      co_return std::pair(ec, std::move(m));
    }
    m.kind = ws_.got_text() ? FrameKind::Text : FrameKind::Binary;
    m.data = beast::buffers_to_string(buffer_.data());
    co_return std::pair(ec, std::move(m));
  }

  // One small coroutine per frame kind: GCC 12 miscompiles coroutine locals declared inside the
  // cases of a switch.
  Task<error_code> write(const Message& m) override {
    if (m.kind == FrameKind::Text || m.kind == FrameKind::Binary) {
      co_return co_await write_data(m.kind == FrameKind::Text, m.payload());
    }
    if (m.kind == FrameKind::Ping || m.kind == FrameKind::Pong) {
      co_return co_await write_control(m.kind == FrameKind::Ping, m.payload());
    }
    co_return co_await write_close(m.close_code, m.payload());
  }

  Task<error_code> write_data(bool text, std::string_view data) {
    ws_.text(text);
    auto r = co_await ws_.async_write(asio::buffer(data), kAsTuple);
    co_return std::get<0>(r);
  }

  Task<error_code> write_control(bool ping, std::string_view data) {
    const websocket::ping_data payload(data.data(), data.size());
    if (ping) {
      auto r = co_await ws_.async_ping(payload, kAsTuple);
      co_return std::get<0>(r);
    }
    auto r = co_await ws_.async_pong(payload, kAsTuple);
    co_return std::get<0>(r);
  }

  Task<error_code> write_close(std::optional<std::uint16_t> code, std::string_view reason) {
    websocket::close_reason cr;
    if (code) {
      cr.code = *code;
      cr.reason.assign(reason.data(), reason.size());
    }
    auto r = co_await ws_.async_close(cr, kAsTuple);
    co_return std::get<0>(r);
  }

  void teardown() override {
    error_code ec;
    auto& s = beast::get_lowest_layer(ws_).socket();
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }

  void on_control(std::function<void(FrameKind, std::string_view)> f) override {
    ws_.control_callback(
        [f = std::move(f)](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::ping) f(FrameKind::Ping, payload);
          if (kind == websocket::frame_type::pong) f(FrameKind::Pong, payload);
        });
  }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;  // outlives the TLS stream made from it
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
};

bool is_plain_close(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// --- session state

struct WebSocket::State : std::enable_shared_from_this<WebSocket::State> {
  State(runtime::Executor ex, std::unique_ptr<WsIo> i, WsOptions o)
      : strand(asio::make_strand(ex)), io(std::move(i)), opts(o), deadline_timer(strand) {}

  asio::strand<runtime::Executor> strand;
  std::unique_ptr<WsIo> io;
  WsOptions opts;

  mutable std::mutex mu;
  std::deque<Message> inbox;
  std::deque<Outgoing> outbox;
  std::size_t out_bytes = 0;
  bool close_queued = false;
  std::optional<WsError> ended;
  bool reader_done = false;
  bool writer_done = false;
  runtime::Notify inbox_n;   // the inbox grew, or the reader finished
  runtime::Notify space_n;   // the inbox shrank, or the session ended
  runtime::Notify outbox_n;  // the outbox grew, or the session ended
  runtime::Notify done_n;    // the reader or the writer finished

  // The session's deadlines: the frame being written (write_timeout, or close_timeout for a
  // close frame) and every frame queued or written by a `send` with a limit. One timer keeps
  // them all: it is set for the earliest deadline known when it is armed and, when it fires,
  // checks them and sets itself for the next one. It is moved earlier only when a new deadline
  // precedes it, so a steady stream of frames costs no timer operation per frame.
  std::optional<runtime::TimePoint> writing_until;  // under mu
  std::optional<runtime::TimePoint> writing_limit;  // under mu: the limit of the frame written
  bool writing_close = false;                       // under mu
  std::optional<runtime::TimePoint> timer_at;       // under mu: when the timer fires; unset: idle

  // Touched on the strand only.
  bool torn_down = false;
  asio::steady_timer deadline_timer;

  // Records why the session ended (the first reason wins) and wakes everyone.
  void end(WsError e) {
    {
      std::lock_guard lk(mu);
      if (!ended) ended = std::move(e);
    }
    inbox_n.notify_all();
    space_n.notify_all();
    outbox_n.notify_all();
  }

  void teardown_now() {  // on the strand
    if (torn_down) return;
    torn_down = true;
    io->teardown();
    deadline_timer.cancel();
  }

  // Makes sure the timer fires by `t`. Under mu; true when it must be (re)armed (arm()).
  bool want_deadline_locked(runtime::TimePoint t) {
    if (timer_at && *timer_at <= t) return false;
    timer_at = t;
    return true;
  }

  void arm() {  // on the strand
    std::optional<runtime::TimePoint> at;
    {
      std::lock_guard lk(mu);
      at = timer_at;
    }
    if (!at || torn_down) return;
    deadline_timer.expires_at(*at);
    deadline_timer.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;  // re-armed or torn down
      if (auto st = weak.lock()) st->on_deadline();
    });
  }

  void arm_async() {
    asio::post(strand, [self = shared_from_this()] { self->arm(); });
  }

  // The timer fired (on the strand): ends the session when a deadline has passed, else sets
  // the timer for the next one. A stale firing finds nothing due and only re-arms.
  void on_deadline() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<WsError> due;
    std::optional<runtime::TimePoint> next;
    auto consider = [&](const std::optional<runtime::TimePoint>& t, bool closing) {
      if (!t || due) return;
      if (*t <= now) {
        due = closing ? ws_error(WsError::Kind::Closed, "close reply not received in time")
                      : ws_error(WsError::Kind::WriteTimeout, "write timed out");
      } else if (!next || *t < *next) {
        next = t;
      }
    };
    {
      std::lock_guard lk(mu);
      consider(writing_until, writing_close);
      consider(writing_limit, false);
      for (const auto& o : outbox) consider(o.limit_at, false);
      timer_at = due ? std::nullopt : next;
    }
    if (due) {
      end(std::move(*due));
      teardown_now();
      return;
    }
    arm();
  }

  void teardown_async() {
    asio::post(strand, [self = shared_from_this()] { self->teardown_now(); });
  }

  void abort(std::string why) {
    end(ws_error(WsError::Kind::Closed, std::move(why)));
    teardown_async();
  }

  std::expected<void, WsError> enqueue(Outgoing o) {
    const bool control =
        o.m.kind == FrameKind::Ping || o.m.kind == FrameKind::Pong || o.m.kind == FrameKind::Close;
    const std::size_t size = o.m.payload().size();
    if (control && size > 123 + (o.m.kind == FrameKind::Close ? 0 : 2)) {
      return std::unexpected(ws_error(WsError::Kind::Io, "control frame payload too long"));
    }
    bool overflow = false;
    bool rearm = false;
    {
      std::lock_guard lk(mu);
      if (ended) return std::unexpected(*ended);
      if (close_queued) {
        return std::unexpected(ws_error(WsError::Kind::Closed, "session is closing"));
      }
      if (outbox.size() >= opts.max_queued_messages || out_bytes + size > opts.max_queued_bytes) {
        overflow = true;
      } else {
        if (o.m.kind == FrameKind::Close) close_queued = true;
        if (o.limit_at) rearm = want_deadline_locked(*o.limit_at);
        out_bytes += size;
        outbox.push_back(std::move(o));
      }
    }
    if (rearm) arm_async();
    if (overflow) {
      // The peer does not keep up: cut it off rather than buffer without end or make the
      // publisher wait.
      WsError e = ws_error(WsError::Kind::SlowConsumer, "outgoing queue full");
      end(e);
      teardown_async();
      return std::unexpected(e);
    }
    outbox_n.notify_all();
    return {};
  }

  void push_inbox(Message m) {
    {
      std::lock_guard lk(mu);
      inbox.push_back(std::move(m));
    }
    inbox_n.notify_all();
  }

  // A ping or pong met during a read. It takes a place in the inbox like a message, but a
  // read cannot wait for room in the middle: without room it is dropped (a ping was answered
  // already). One place stays free for the message that the read in progress delivers.
  void push_control(Message m) {
    {
      std::lock_guard lk(mu);
      if (inbox.size() + 1 >= opts.inbox_messages) return;
      inbox.push_back(std::move(m));
    }
    inbox_n.notify_all();
  }

  WsError end_reason_or_closed() const {
    std::lock_guard lk(mu);
    return ended ? *ended : ws_error(WsError::Kind::Closed, "closed");
  }
};

struct WebSocket::Handle {
  explicit Handle(std::shared_ptr<State> st) : s(std::move(st)) {}
  ~Handle() {
    if (s) s->abort("session dropped");
  }
  std::shared_ptr<State> s;
};

namespace {

// The loops below keep no locals with destructors across their iterations: each step is a
// coroutine of its own returning whether to go on (GCC 12 mishandles such locals on `break`).

// Waits for room in the inbox, reads one message and files it; false once the session is over.
Task<bool> read_step(std::shared_ptr<WebSocket::State> s) {
  for (;;) {
    auto seen = s->space_n.epoch();
    {
      std::lock_guard lk(s->mu);
      if (s->ended) co_return false;
      if (s->inbox.size() < s->opts.inbox_messages) break;
    }
    (void)co_await s->space_n.wait(seen);
  }
  auto r = co_await s->io->read();
  const error_code ec = r.first;
  if (!ec) {
    s->push_inbox(std::move(r.second));
    co_return true;
  }
  if (ec == websocket::error::closed) {
    s->push_inbox(std::move(r.second));
    s->end(ws_error(WsError::Kind::Closed, "closed by peer"));
  } else if (is_plain_close(ec)) {
    s->end(ws_error(WsError::Kind::Closed, "connection closed"));
  } else {
    s->end(ws_error(WsError::Kind::Io, "read: " + ec.message()));
  }
  co_return false;
}

Task<void> reader_loop(std::shared_ptr<WebSocket::State> s) {
  std::weak_ptr<WebSocket::State> weak = s;
  s->io->on_control([weak](FrameKind k, std::string_view payload) {
    if (auto st = weak.lock()) st->push_control(Message{k, std::string(payload), {}});
  });
  for (;;) {
    const bool more = co_await read_step(s);
    if (!more) break;
  }
  {
    std::lock_guard lk(s->mu);
    s->reader_done = true;
  }
  s->teardown_now();
  s->inbox_n.notify_all();
  s->done_n.notify_all();
}

// Takes the next frame from the outbox and writes it; false once the session is over.
Task<bool> write_step(std::shared_ptr<WebSocket::State> s) {
  std::optional<Outgoing> item;
  for (;;) {
    auto seen = s->outbox_n.epoch();
    {
      std::lock_guard lk(s->mu);
      if (s->ended) co_return false;
      if (!s->outbox.empty()) {
        item.emplace(std::move(s->outbox.front()));
        s->outbox.pop_front();
        s->out_bytes -= item->m.payload().size();
        break;
      }
    }
    (void)co_await s->outbox_n.wait(seen);
  }
  const bool closing = item->m.kind == FrameKind::Close;
  bool rearm = false;
  {
    const auto until = std::chrono::steady_clock::now() +
                       (closing ? s->opts.close_timeout : s->opts.write_timeout);
    std::lock_guard lk(s->mu);
    s->writing_until = until;
    s->writing_limit = item->limit_at;
    s->writing_close = closing;
    rearm = s->want_deadline_locked(until);
  }
  if (rearm) s->arm();
  const error_code ec = co_await s->io->write(item->m);
  {
    std::lock_guard lk(s->mu);
    s->writing_until.reset();
    s->writing_limit.reset();
  }
  if (ec) {
    if (closing && is_plain_close(ec)) {
      s->end(ws_error(WsError::Kind::Closed, "closed"));
    } else {
      s->end(ws_error(WsError::Kind::Io, "write: " + ec.message()));
    }
    if (item->done) item->done->complete(std::unexpected(s->end_reason_or_closed()));
    co_return false;
  }
  if (item->done) item->done->complete({});
  if (closing) {
    // The close handshake is complete (Beast waits for the reply); the session is over.
    s->end(ws_error(WsError::Kind::Closed, "closed"));
    co_return false;
  }
  co_return true;
}

Task<void> writer_loop(std::shared_ptr<WebSocket::State> s) {
  for (;;) {
    const bool more = co_await write_step(s);
    if (!more) break;
  }
  std::deque<Outgoing> left;
  {
    std::lock_guard lk(s->mu);
    left.swap(s->outbox);
    s->out_bytes = 0;
    s->writer_done = true;
  }
  const WsError why = s->end_reason_or_closed();
  for (auto& o : left) {
    if (o.done) o.done->complete(std::unexpected(why));
  }
  s->teardown_now();
  s->done_n.notify_all();
}

WebSocket start_session(runtime::Executor ex, std::unique_ptr<WsIo> io, const WsOptions& o) {
  auto s = std::make_shared<WebSocket::State>(std::move(ex), std::move(io), o);
  asio::co_spawn(s->strand, reader_loop(s), asio::detached);
  asio::co_spawn(s->strand, writer_loop(s), asio::detached);
  return WebSocket(std::make_shared<WebSocket::Handle>(std::move(s)));
}

// The stream moved onto `ex`: a connection accepted on an I/O shard becomes a session of the
// runtime's own context, which runs every task and every long-lived session.
PlainStream move_to(PlainStream stream, const runtime::Executor& ex) {
  auto& from = stream.socket();
  if (from.get_executor() == ex) return stream;
  error_code ec;
  const auto protocol = from.local_endpoint(ec).protocol();
  if (ec) return stream;
  const auto fd = from.release(ec);
  if (ec) return stream;
  tcp::socket to(ex);
  to.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return PlainStream(std::move(to));
}

template <class Stream>
Task<std::expected<WebSocket, std::string>> accept_on(Stream stream, const UpgradeHead& head,
                                                      const Headers& extra, const WsOptions& o) {
  auto ex = runtime::io_executor(stream.get_executor());
  std::unique_ptr<WsIoImpl<Stream>> io;
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    io = std::make_unique<WsIoImpl<Stream>>(nullptr, move_to(std::move(stream), ex));
  } else {
    // A TLS stream keeps its context (its state cannot move); its completions reach the
    // session's strand on the runtime all the same.
    io = std::make_unique<WsIoImpl<Stream>>(nullptr, std::move(stream));
  }
  io->configure(o, extra, true);
  auto [ec] = co_await io->ws().async_accept(head, kAsTuple);
  if (ec) co_return std::unexpected("WebSocket handshake: " + ec.message());
  co_return start_session(std::move(ex), std::move(io), o);
}

}  // namespace

Task<std::expected<WebSocket, std::string>> detail::ws_accept(PlainStream stream,
                                                              const UpgradeHead& head,
                                                              const Headers& extra,
                                                              const WsOptions& options) {
  return accept_on(std::move(stream), head, extra, options);
}

Task<std::expected<WebSocket, std::string>> detail::ws_accept(TlsStream stream,
                                                              const UpgradeHead& head,
                                                              const Headers& extra,
                                                              const WsOptions& options) {
  return accept_on(std::move(stream), head, extra, options);
}

Task<void> detail::ws_finish(WebSocket ws) {
  auto h = ws.handle();
  if (!h) co_return;
  auto s = h->s;
  bool closing;
  {
    std::lock_guard lk(s->mu);
    closing = s->close_queued && !s->reader_done;
  }
  if (closing) {
    // Give the close handshake the session's own close timeout.
    const auto limit = std::chrono::steady_clock::now() + s->opts.close_timeout;
    for (;;) {
      auto seen = s->done_n.epoch();
      {
        std::lock_guard lk(s->mu);
        if (s->reader_done) break;
      }
      if (co_await s->done_n.wait_until(seen, limit) != runtime::Notify::WaitResult::Notified) break;
    }
  }
  s->abort("session ended");
  for (;;) {
    auto seen = s->done_n.epoch();
    {
      std::lock_guard lk(s->mu);
      if (s->reader_done && s->writer_done) co_return;
    }
    (void)co_await s->done_n.wait(seen);
  }
}

// --- WebSocket

bool WebSocket::is_open() const {
  if (!h_) return false;
  std::lock_guard lk(h_->s->mu);
  return !h_->s->ended;
}

std::optional<WsError> WebSocket::end_reason() const {
  if (!h_) return ws_error(WsError::Kind::Closed, "not connected");
  std::lock_guard lk(h_->s->mu);
  return h_->s->ended;
}

std::size_t WebSocket::queued() const {
  if (!h_) return 0;
  std::lock_guard lk(h_->s->mu);
  return h_->s->outbox.size();
}

namespace {
// The next message of the inbox, the session's end reason once it is drained and the session is
// over, or nothing while the session may still deliver more.
std::optional<std::expected<Message, WsError>> take_inbox(WebSocket::State& s) {
  std::unique_lock lk(s.mu);
  if (!s.inbox.empty()) {
    Message m = std::move(s.inbox.front());
    s.inbox.pop_front();
    lk.unlock();
    s.space_n.notify_all();
    return std::expected<Message, WsError>(std::move(m));
  }
  if (s.reader_done) {
    return std::unexpected(s.ended ? *s.ended : ws_error(WsError::Kind::Closed, "closed"));
  }
  return std::nullopt;
}
}  // namespace

Task<std::expected<Message, WsError>> WebSocket::receive() const {
  if (!h_) co_return std::unexpected(ws_error(WsError::Kind::Closed, "not connected"));
  auto s = h_->s;
  for (;;) {
    auto seen = s->inbox_n.epoch();
    if (auto r = take_inbox(*s)) co_return std::move(*r);
    co_await runtime::detail::wait_or_unwind(s->inbox_n, seen);
  }
}

Task<std::expected<Message, WsError>> WebSocket::receive_until(runtime::TimePoint deadline) const {
  if (!h_) co_return std::unexpected(ws_error(WsError::Kind::Closed, "not connected"));
  auto s = h_->s;
  for (;;) {
    auto seen = s->inbox_n.epoch();
    if (auto r = take_inbox(*s)) co_return std::move(*r);
    const bool woken = co_await runtime::detail::wait_until_or_unwind(s->inbox_n, seen, deadline);
    if (!woken) co_return std::unexpected(ws_error(WsError::Kind::Elapsed, "nothing received in time"));
  }
}

std::expected<void, WsError> WebSocket::try_send(Message m) const {
  if (!h_) return std::unexpected(ws_error(WsError::Kind::Closed, "not connected"));
  return h_->s->enqueue(Outgoing{std::move(m), nullptr});
}

Task<std::expected<void, WsError>> WebSocket::send(Message m,
                                                   std::optional<runtime::Duration> limit) const {
  if (!h_) co_return std::unexpected(ws_error(WsError::Kind::Closed, "not connected"));
  auto s = h_->s;
  auto done = std::make_shared<Completion>();
  std::optional<runtime::TimePoint> limit_at;
  if (limit) limit_at = std::chrono::steady_clock::now() + *limit;
  // The session's deadline timer enforces the limit: when it passes, the session ends with
  // WriteTimeout and the writer completes this frame with that reason.
  if (auto q = s->enqueue(Outgoing{std::move(m), done, limit_at}); !q) {
    co_return std::unexpected(q.error());
  }
  co_return co_await wait_done(done);
}

namespace {

Task<std::expected<void, WsError>> close_with(std::shared_ptr<WebSocket::Handle> h, Message m,
                                              runtime::Duration limit) {
  if (!h) co_return std::unexpected(ws_error(WsError::Kind::Closed, "not connected"));
  auto s = h->s;
  auto done = std::make_shared<Completion>();
  if (auto q = s->enqueue(Outgoing{std::move(m), done}); !q) co_return std::unexpected(q.error());
  auto r = co_await runtime::timeout(limit, wait_done(done));
  if (r) co_return *r;
  s->abort("close timed out");
  co_return std::unexpected(ws_error(WsError::Kind::WriteTimeout, "close timed out"));
}

}  // namespace

Task<std::expected<void, WsError>> WebSocket::close(std::optional<CloseFrame> frame,
                                                    runtime::Duration limit) const {
  Message m;
  m.kind = FrameKind::Close;
  if (frame) {
    m.close_code = frame->code;
    m.data = std::move(frame->reason);
  }
  return close_with(h_, std::move(m), limit);
}

void WebSocket::abort() const {
  if (h_) h_->s->abort("aborted");
}

// --- server side

Response accept_websocket(const Request& req, WebSocketHandler handler, WsOptions options) {
  if (!req.is_websocket_upgrade()) {
    auto version = req.headers.get("Sec-WebSocket-Version");
    if (version && *version != "13" && req.headers.contains("Sec-WebSocket-Key")) {
      auto r = Response::text(426, "Expected a WebSocket upgrade request");
      r.headers.add("Sec-WebSocket-Version", "13");
      return r;
    }
    return Response::text(400, "Expected a WebSocket upgrade request");
  }
  auto action = std::make_shared<UpgradeAction>();
  action->handler = std::move(handler);
  action->options = std::move(options);
  action->request = req;
  action->request.body.clear();
  Response r;
  r.status = 101;
  r.upgrade = std::move(action);
  return r;
}

Handler websocket_route(WebSocketHandler handler, WsOptions options) {
  return [handler = std::move(handler), options](Request req) -> Task<Response> {
    co_return accept_websocket(req, handler, options);
  };
}

// --- client side

namespace {

template <class Next>
Task<std::expected<void, WsConnectError>> client_handshake(WsIoImpl<Next>& io, const Url& url,
                                                           const WsConnectOptions& o,
                                                           const tcp::resolver::results_type& eps) {
  auto& ws = io.ws();
  auto& lowest = beast::get_lowest_layer(ws);
  auto [cec, ep] = co_await lowest.async_connect(eps, kAsTuple);
  // A step stopped by the caller's cancellation (the handshake limit among them) unwinds.
  if (cec == asio::error::operation_aborted) co_await runtime::unwind_if_cancelled();
  if (cec) {
    co_return std::unexpected(
        WsConnectError{WsConnectError::Kind::Connect, "connect: " + cec.message(), 0, {}});
  }
  {
    boost::system::error_code nodelay_ec;
    lowest.socket().set_option(tcp::no_delay(true), nodelay_ec);
  }
  if constexpr (std::is_same_v<Next, TlsStream>) {
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kAsTuple);
    if (hec == asio::error::operation_aborted) co_await runtime::unwind_if_cancelled();
    if (hec) {
      co_return std::unexpected(
          WsConnectError{WsConnectError::Kind::Tls, "TLS handshake: " + hec.message(), 0, {}});
    }
  }
  io.configure(o.session, o.headers, false);
  std::string host = url.host;
  if (url.port) host += ":" + std::to_string(*url.port);
  websocket::response_type res;
  auto [wec] = co_await ws.async_handshake(res, host, url.target(), kAsTuple);
  if (wec == asio::error::operation_aborted) co_await runtime::unwind_if_cancelled();
  if (wec) {
    if (wec == websocket::error::upgrade_declined) {
      WsConnectError e{WsConnectError::Kind::Refused,
                       "WebSocket handshake refused with HTTP " + std::to_string(res.result_int()),
                       static_cast<int>(res.result_int()), res.body()};
      co_return std::unexpected(std::move(e));
    }
    co_return std::unexpected(WsConnectError{
        WsConnectError::Kind::Handshake, "WebSocket handshake: " + wec.message(), 0, {}});
  }
  co_return std::expected<void, WsConnectError>{};
}

Task<std::expected<WebSocket, WsConnectError>> connect_steps(runtime::Executor ex, Url url,
                                                             WsConnectOptions o) {
  // Asio's resolver cannot be cancelled, so a stalled name lookup would hold the connect past
  // its limit: the lookup runs on the blocking pool instead, whose await ends at once when the
  // limit cancels it (the lookup then finishes on the pool and is dropped).
  auto lookup = [host = url.host_for_connect(), port = std::to_string(url.port_or_default())] {
    asio::io_context ctx;
    tcp::resolver resolver(ctx);
    error_code ec;
    auto found = resolver.resolve(host, port, ec);
    return std::pair<error_code, tcp::resolver::results_type>(ec, std::move(found));
  };
  auto resolved = co_await runtime::spawn_blocking(std::move(lookup));
  const error_code rec = resolved.first;
  const tcp::resolver::results_type eps = std::move(resolved.second);
  if (rec) {
    co_return std::unexpected(WsConnectError{
        WsConnectError::Kind::Connect, "resolve " + url.host + ": " + rec.message(), 0, {}});
  }
  if (url.scheme == "wss") {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    ctx->set_default_verify_paths(ec);
    if (!o.extra_ca_file.empty()) {
      ctx->load_verify_file(o.extra_ca_file, ec);
      if (ec) {
        co_return std::unexpected(WsConnectError{
            WsConnectError::Kind::Tls, "CA file " + o.extra_ca_file + ": " + ec.message(), 0, {}});
      }
    }
    ctx->set_verify_mode(asio::ssl::verify_peer);
    auto io = std::make_unique<WsIoImpl<TlsStream>>(ctx, ex, *ctx);
    auto& tls = io->ws().next_layer();
    const std::string name = url.host_for_connect();
    if (!url.host_is_ip() && !SSL_set_tlsext_host_name(tls.native_handle(), name.c_str())) {
      co_return std::unexpected(
          WsConnectError{WsConnectError::Kind::Tls, "TLS: cannot set the server name", 0, {}});
    }
    tls.set_verify_callback(asio::ssl::host_name_verification(name));
    auto r = co_await client_handshake(*io, url, o, eps);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return start_session(ex, std::move(io), o.session);
  }
  auto io = std::make_unique<WsIoImpl<PlainStream>>(nullptr, ex);
  auto r = co_await client_handshake(*io, url, o, eps);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return start_session(ex, std::move(io), o.session);
}

}  // namespace

Task<std::expected<WebSocket, WsConnectError>> connect_websocket(std::string url_text,
                                                                 WsConnectOptions options) {
  auto url = parse_url(url_text);
  if (!url || (url->scheme != "ws" && url->scheme != "wss")) {
    co_return std::unexpected(WsConnectError{
        WsConnectError::Kind::InvalidUrl,
        url ? "not a WebSocket URL: " + url->scheme : "invalid URL: " + url.error().message,
        0,
        {}});
  }
  for (const auto& [n, v] : options.headers) {
    if (!valid_header_name(n) || !valid_header_value(v)) {
      co_return std::unexpected(
          WsConnectError{WsConnectError::Kind::InvalidUrl, "invalid header: " + n, 0, {}});
    }
  }
  const runtime::Executor here = co_await asio::this_coro::executor;
  auto ex = runtime::io_executor(here);
  const auto limit = options.handshake_timeout;
  auto r = co_await runtime::timeout(limit, connect_steps(ex, std::move(*url), std::move(options)));
  if (!r) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    const std::string took =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
    co_return std::unexpected(WsConnectError{
        WsConnectError::Kind::Timeout, "WebSocket handshake timed out after " + took, 0, {}});
  }
  co_return std::move(*r);
}

}  // namespace foundation::net
