/*
 * Accepts loopback connections in one coroutine and spawns another for each connection, which
 * reads requests in turn, records them and answers from tables the test fills. Requests for a
 * scripted socket path leave the HTTP loop for a WebSocket session; the rest go through guard,
 * queue, route and prefix. Server state lives in FakeServer::Shared, which the coroutines hold by
 * shared_ptr and whose mutex guards the tables and records. A condition variable beside it wakes
 * test threads blocked in the wait methods. Teardown is ordered: cancel the stop token, join the
 * accept loop, abort the sockets and wait for their sessions, then shut the runtime down.
 */
#include "testing/fakes/fake_server.h"

#include "foundation/src/runtime/runtime.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace testing::fakes {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using rt::Task;

// --- FakeReply

namespace {
FakeReply typed(std::string body, std::string type, int status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.add("Content-Type", std::move(type));
  return r;
}
}  // namespace

FakeReply FakeReply::json(std::string text, int status) {
  return typed(std::move(text), "application/json", status);
}
FakeReply FakeReply::csv(std::string text, int status) {
  return typed(std::move(text), "text/csv", status);
}
// Leaves body empty and attaches the text by pointer. A set shared_body sends serve_connection
// down its piecewise path, where the length is taken from the shared text.
FakeReply FakeReply::csv(std::shared_ptr<const std::string> text, int status) {
  FakeReply r = typed(std::string(), "text/csv", status);
  r.shared_body = std::move(text);
  return r;
}
FakeReply FakeReply::html(std::string text, int status) {
  return typed(std::move(text), "text/html; charset=utf-8", status);
}
FakeReply FakeReply::text(std::string text, int status) {
  return typed(std::move(text), "text/plain; charset=utf-8", status);
}
FakeReply FakeReply::status_only(int status) {
  FakeReply r;
  r.status = status;
  return r;
}
// A path that cannot be opened gives an empty body with the requested status, not an error.
FakeReply FakeReply::file(const std::string& path, std::string content_type, int status) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return typed(text.str(), std::move(content_type), status);
}

// --- FakeGate

struct FakeGate::State {
  // Guards open and held. Two wake-ups go with it: changed is for test threads blocked in
  // wait_for_held, opened for coroutines suspended in pass.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool open = false;
  std::size_t held = 0;
  rt::Notify opened;
};

// The friend that lets the free coroutine pass reach the gate's private state.
struct FakeGateAccess {
  static FakeGate::State& state(FakeGate& g) { return *g.s_; }
};

FakeGate::FakeGate() : s_(std::make_shared<State>()) {}
FakeGate::~FakeGate() = default;

// Nothing sets the flag back, so an opened gate stays open. The flag is set before the
// notification, so a woken coroutine finds it true.
void FakeGate::open() {
  {
    std::lock_guard lk(s_->mu);
    s_->open = true;
  }
  s_->opened.notify_all();
}

bool FakeGate::is_open() const {
  std::lock_guard lk(s_->mu);
  return s_->open;
}

std::size_t FakeGate::held() const {
  std::lock_guard lk(s_->mu);
  return s_->held;
}

// Counts replies held at the same moment, not in total: held falls again as each one leaves. With
// n of 0 it returns true at once.
bool FakeGate::wait_for_held(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->held >= n; });
}

namespace {
// Waits until the gate opens; false when the server stops first.
Task<bool> pass(std::shared_ptr<FakeGate> gate, rt::CancellationToken stop) {
  auto& g = FakeGateAccess::state(*gate);
  {
    std::lock_guard lk(g.mu);
    // A reply that finds the gate open is never counted as held.
    if (g.open) co_return true;
    ++g.held;
  }
  g.changed.notify_all();
  bool passed = true;
  for (;;) {
    // The epoch is read before the flag. An open() that lands between the check and the wait then
    // belongs to a later epoch than the one waited on; reading the epoch after the check could
    // miss that wake-up.
    const auto seen = g.opened.epoch();
    {
      std::lock_guard lk(g.mu);
      if (g.open) break;
    }
    auto r = co_await rt::race(g.opened.wait(seen), stop.cancelled());
    // Index 1 is the second arm of the race, the stop token.
    if (r.index() == 1) {
      passed = false;
      break;
    }
  }
  {
    // Reached on both outcomes, so a server that stops also takes its replies off the gate's
    // count.
    std::lock_guard lk(g.mu);
    --g.held;
  }
  g.changed.notify_all();
  co_return passed;
}
}  // namespace

// --- shared state

struct FakeServer::Shared {
  std::unique_ptr<rt::Runtime> runtime;
  net::Listener listener;
  rt::CancellationToken stop;
  rt::JoinHandle<void> accepting;
  bool tls = false;

  // Guards the tables, records and counters below. The members above it are set up by the
  // constructor and read without the lock.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  // Keyed by method and path, compared exactly and with case.
  std::map<std::pair<std::string, std::string>, FakeResponder> routes;
  std::map<std::pair<std::string, std::string>, FakeResponder> prefixes;
  std::map<std::pair<std::string, std::string>, std::deque<FakeReply>> queued;
  std::map<std::string, FakeSocketScript> sockets;
  std::vector<net::Request> requests;
  std::vector<std::chrono::steady_clock::time_point> arrivals;  // one per request
  FakeGuard guard;
  std::vector<RecordedFrame> frames;
  // A multimap, because several clients may hold sessions on one path.
  std::multimap<std::string, net::WebSocket> live;
  std::size_t sessions = 0;  // socket sessions begun and not yet ended
  std::size_t accepted = 0;

  // Picks the answer in a fixed order: guard, queued reply, exact route, longest prefix. Nothing
  // means no match, which serve_connection turns into a 404.
  std::optional<FakeReply> reply_for(const net::Request& req) {
    std::unique_lock lk(mu);
    // The guard is copied and called unlocked because it is the test's code: calling back into a
    // server method that takes mu would otherwise deadlock, as the mutex is not recursive.
    if (auto check = guard) {
      lk.unlock();
      if (auto refused = check(req)) return refused;
      lk.lock();
    }
    auto key = std::make_pair(req.method, std::string(req.path()));
    // A drained queue stays in the map as an empty deque, hence the second check.
    if (auto q = queued.find(key); q != queued.end() && !q->second.empty()) {
      FakeReply r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
    // A copy, so that a later on() can replace the table entry while this responder is still
    // running unlocked.
    FakeResponder responder;
    if (auto it = routes.find(key); it != routes.end()) {
      responder = it->second;
    } else {
      // For /a/b/c with prefixes /a and /a/b, best goes from 0 to 2 to 4 and /a/b wins. Comparing
      // with >= lets an empty prefix match at length 0 as a catch-all.
      std::size_t best = 0;
      for (const auto& [route, r] : prefixes) {
        if (route.first == key.first && key.second.starts_with(route.second) &&
            route.second.size() >= best) {
          best = route.second.size();
          responder = r;
        }
      }
      if (!responder) return std::nullopt;
    }
    lk.unlock();
    return responder(req);
  }

  void record(net::Request req) {
    // Taken before the lock, so time spent waiting for it does not shift the recorded instant.
    const auto at = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu);
      requests.push_back(std::move(req));
      // Pushed under the same lock as the request, which keeps the two vectors index for index;
      // recorded_requests pairs them that way.
      arrivals.push_back(at);
    }
    changed.notify_all();
  }

  void record_frame(const std::string& path, net::Message m) {
    {
      std::lock_guard lk(mu);
      frames.push_back({path, std::move(m)});
    }
    changed.notify_all();
  }
};

namespace {

std::string status_line(int status) {
  std::string reason(net::reason_phrase(status));
  if (reason.empty()) reason = "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

// The head of a reply written by hand, so that the body can be sent in pieces afterwards.
std::string raw_head(const FakeReply& r, std::size_t content_length) {
  std::string head = status_line(r.status);
  for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
  // Callers pass the whole body's length even when the body will be cut, so the client can tell. A
  // 100-byte body dropped after 50 still announces 100.
  head += "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
  return head;
}

Task<void> serve_socket_session(std::shared_ptr<FakeServer::Shared> s, net::ServerConnection conn,
                                net::Request req, FakeSocketScript script);

// Counts the session while it runs, so that the server's stop can wait for every one to end.
Task<void> serve_socket(std::shared_ptr<FakeServer::Shared> s, net::ServerConnection conn,
                        net::Request req, FakeSocketScript script) {
  {
    std::lock_guard lk(s->mu);
    ++s->sessions;
  }
  // Every co_return of the inner session comes back here, so the one decrement below covers
  // stalled, refused, failed and finished sessions alike.
  co_await serve_socket_session(s, std::move(conn), std::move(req), std::move(script));
  {
    std::lock_guard lk(s->mu);
    --s->sessions;
  }
  s->changed.notify_all();
}

// Takes one request through stall, refusal, upgrade and the frame loop, in that order. The socket
// is listed in live only from a successful upgrade until the session ends, and that list is what
// push, drop_sockets and wait_for_sockets work on.
Task<void> serve_socket_session(std::shared_ptr<FakeServer::Shared> s, net::ServerConnection conn,
                                net::Request req, FakeSocketScript script) {
  if (script.stall_for && script.stall_for(req)) {
    co_await s->stop.cancelled();
    co_return;
  }
  // A positive result of refuse_for wins over refuse_status; 0 falls back to it. With
  // refuse_status 503 and a refuse_for that returns 0, the client gets 503.
  const int refused = script.refuse_for ? script.refuse_for(req) : 0;
  if (refused > 0 || script.refuse_status > 0) {
    auto res =
        net::Response::text(refused > 0 ? refused : script.refuse_status, script.refuse_body);
    (void)co_await conn.write_response(std::move(res), false);
    conn.close();
    co_return;
  }
  const std::string path(req.path());
  auto ws = co_await conn.upgrade(req, script.options);
  // A failed upgrade ends the session before on_accept, so on_end is not called for it either.
  if (!ws) co_return;
  {
    // Listing the socket and checking the token share one lock, while the destructor cancels
    // before it takes that lock. So either the destructor finds this entry, or this check sees the
    // cancellation.
    std::lock_guard lk(s->mu);
    s->live.emplace(path, *ws);
    // A stop that came during the upgrade has already aborted the sessions it saw.
    if (s->stop.is_cancelled()) ws->abort();
  }
  // Wakes wait_for_sockets before on_accept and on_open have run, so a test may push frames ahead
  // of the opening ones.
  s->changed.notify_all();
  if (script.on_accept) script.on_accept(req, *ws);
  // A send that fails does not end the session; only the receive loop decides that.
  for (const auto& m : script.on_open) (void)ws->try_send(m);
  for (;;) {
    auto m = co_await ws->receive();
    if (!m) break;
    s->record_frame(path, *m);
    // A Close frame is recorded but reaches neither the echo nor the callbacks.
    if (m->kind == net::FrameKind::Close) break;
    if (script.echo && (m->kind == net::FrameKind::Text || m->kind == net::FrameKind::Binary)) {
      (void)ws->try_send(*m);
    }
    if (script.on_message) {
      for (auto& reply : script.on_message(*m)) (void)ws->try_send(std::move(reply));
    }
    if (script.on_frame) script.on_frame(*ws, *m);
  }
  // Runs without the lock, so it may call server methods, and while the session still counts as
  // live.
  if (script.on_end) script.on_end(*ws);
  {
    std::lock_guard lk(s->mu);
    for (auto it = s->live.begin(); it != s->live.end(); ++it) {
      // Sessions on one path differ only by handle, so the handle picks the entry to erase.
      if (it->first == path && it->second.handle() == ws->handle()) {
        s->live.erase(it);
        break;
      }
    }
  }
  s->changed.notify_all();
}

// Serves requests one after another on a connection until a read or write fails or a reply ends
// it. Each request is recorded before it is answered, so wait_for_requests can return while the
// reply is still held.
Task<void> serve_connection(std::shared_ptr<FakeServer::Shared> s, net::ServerConnection conn) {
  for (;;) {
    auto req = co_await conn.read_request();
    if (!req) co_return;
    s->record(*req);
    std::optional<FakeSocketScript> script;
    {
      std::lock_guard lk(s->mu);
      if (auto it = s->sockets.find(std::string(req->path())); it != s->sockets.end()) {
        // Copied, so on_socket can replace the script without touching a running session.
        script = it->second;
      }
    }
    // Other methods on a socket path fall through to the ordinary routes. A scripted GET skips
    // reply_for, and with it the guard.
    if (script && req->method == "GET") {
      // A plain GET is turned away with 400 only when the script neither refuses nor stalls;
      // otherwise the script treats it like an upgrade.
      if (!req->is_websocket_upgrade() && script->refuse_status == 0 && !script->refuse_for &&
          !script->stall_for) {
        (void)co_await conn.write_response(net::Response::text(400, "WebSocket upgrade expected"),
                                           false);
        co_return;
      }
      co_await serve_socket(s, std::move(conn), std::move(*req), std::move(*script));
      co_return;
    }
    auto reply = s->reply_for(*req);
    if (!reply) {
      auto w = co_await conn.write_response(net::Response::empty(404));
      if (!w) co_return;
      continue;
    }
    // The gate comes before the delay, so a delay of 50 ms counts from the moment the gate opens.
    if (reply->gate && !co_await pass(reply->gate, s->stop)) co_return;
    if (reply->delay.count() > 0) co_await rt::sleep(reply->delay);
    if (reply->stall) {
      co_await s->stop.cancelled();
      co_return;
    }
    if (reply->drop) {
      conn.close();
      co_return;
    }
    const bool paced = reply->chunk_bytes > 0 || reply->drop_after_bytes || reply->shared_body;
    if (!paced) {
      net::Response res;
      res.status = reply->status;
      res.headers = reply->headers;
      res.body = std::move(reply->body);
      auto w = co_await conn.write_response(std::move(res));
      if (!w) co_return;
      continue;
    }
    // A shared body keeps its owner alive while it is sent, and goes out in pieces so that no
    // request copies it whole.
    const auto shared = reply->shared_body;
    const std::string& body = shared ? *shared : reply->body;
    auto head = co_await conn.write_raw(raw_head(*reply, body.size()));
    if (!head) co_return;
    constexpr std::size_t kSharedPiece = 256 * 1024;
    // A cut point beyond the end is clamped to the body's length.
    const std::size_t limit = std::min(body.size(), reply->drop_after_bytes.value_or(body.size()));
    // A 10-byte body with chunk_bytes 4 and drop_after_bytes 6 goes out as 4 and 2 bytes, then the
    // connection closes. A shared body of 600 KiB goes out as 256, 256 and 88 KiB. An empty body
    // makes the step 0, but the limit is then 0 too and the loop does not run.
    const std::size_t step = reply->chunk_bytes > 0 ? reply->chunk_bytes
                             : shared               ? kSharedPiece
                                                    : body.size();
    for (std::size_t at = 0; at < limit; at += step) {
      // The pause also precedes the first piece, after the head has gone out.
      if (reply->chunk_interval.count() > 0) co_await rt::sleep(reply->chunk_interval);
      auto w = co_await conn.write_raw(body.substr(at, std::min(step, limit - at)));
      if (!w) co_return;
    }
    // Closes even when the whole body was sent; fyers_closed_after relies on this.
    if (reply->drop_after_bytes) {
      conn.close();
      co_return;
    }
  }
}

Task<void> accept_loop(std::shared_ptr<FakeServer::Shared> s) {
  for (;;) {
    auto r = co_await rt::race(net::ServerConnection::accept(s->listener), s->stop.cancelled());
    if (r.index() == 1) co_return;
    auto& conn = std::get<0>(r);
    if (!conn) continue;  // a failed TLS handshake, for instance
    {
      std::lock_guard lk(s->mu);
      ++s->accepted;
    }
    // The handle is not kept: plain connections end with the runtime's shutdown, and socket
    // sessions are tracked by the sessions count.
    rt::spawn(s->runtime->executor(), serve_connection(s, std::move(*conn)));
  }
}

// A fake that cannot listen on loopback leaves the test nothing to test.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fake server: %s\n", why.c_str());
  std::abort();
}

}  // namespace

// --- FakeServer

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : s_(std::make_shared<Shared>()) {
  s_->runtime = std::make_unique<rt::Runtime>(2);
  // Port 0 lets the system choose a free port, so several fakes can run side by side.
  auto l = net::Listener::bind(s_->runtime->executor(), "127.0.0.1", 0);
  if (!l) die(l.error().message);
  s_->listener = std::move(*l);
  if (options.tls) {
    auto t = s_->listener.use_tls(*options.tls);
    if (!t) die(t.error().message);
    s_->tls = true;
  }
  // Spawned last, because the loop uses the runtime, the listener and its TLS setting. It holds a
  // copy of s_, whose runtime runs it; the destructor's teardown breaks that cycle.
  s_->accepting = rt::spawn(s_->runtime->executor(), accept_loop(s_));
}

FakeServer::~FakeServer() {
  // Comes first, since the accept loop, gated replies and stalled requests all wait on this token.
  s_->stop.cancel();
  // The accept loop ends on the stop token; let it, rather than destroying it suspended in its
  // wait (that wait would keep the loop's state alive for ever).
  (void)s_->runtime->block_on(s_->accepting.join());
  {
    std::unique_lock lk(s_->mu);
    for (auto& [_, ws] : s_->live) ws.abort();
    // Let the socket sessions see the abort and end: a session waits on its socket's own queue,
    // not on the runtime, so stopping the runtime under it would leave its task suspended for
    // ever (and its frame and socket state never freed).
    s_->changed.wait_for(lk, std::chrono::seconds(5), [&] { return s_->sessions == 0; });
  }
  // Stopping the runtime destroys every other suspended connection task, closing its socket.
  s_->runtime->shutdown();
  {
    std::lock_guard lk(s_->mu);
    s_->live.clear();
  }
  s_->listener.close();
  // The listener was bound to the runtime's executor, so it goes before the runtime.
  s_->listener = net::Listener();
  s_->runtime.reset();
}

std::uint16_t FakeServer::port() const {
  return s_->listener.port();
}

std::string FakeServer::base_url() const {
  return std::string(s_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string FakeServer::ws_url(std::string_view path) const {
  return std::string(s_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

void FakeServer::on(std::string method, std::string path, FakeReply reply) {
  // Each request gets its own copy of the reply. The gate and shared body are pointers, so the
  // copies wait on one gate and send one text.
  on(std::move(method), std::move(path), [reply](const net::Request&) { return reply; });
}

void FakeServer::on(std::string method, std::string path, FakeResponder responder) {
  std::lock_guard lk(s_->mu);
  s_->routes[{std::move(method), std::move(path)}] = std::move(responder);
}

void FakeServer::on_prefix(std::string method, std::string prefix, FakeResponder responder) {
  std::lock_guard lk(s_->mu);
  s_->prefixes[{std::move(method), std::move(prefix)}] = std::move(responder);
}

void FakeServer::enqueue(std::string method, std::string path, FakeReply reply) {
  std::lock_guard lk(s_->mu);
  s_->queued[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void FakeServer::on_socket(std::string path, FakeSocketScript script) {
  std::lock_guard lk(s_->mu);
  s_->sockets[std::move(path)] = std::move(script);
}

std::vector<net::Request> FakeServer::requests() const {
  std::lock_guard lk(s_->mu);
  return s_->requests;
}

std::vector<RecordedRequest> FakeServer::recorded_requests() const {
  std::lock_guard lk(s_->mu);
  std::vector<RecordedRequest> out;
  out.reserve(s_->requests.size());
  for (std::size_t i = 0; i < s_->requests.size(); ++i) {
    out.push_back({s_->requests[i], s_->arrivals[i]});
  }
  return out;
}

void FakeServer::guard(FakeGuard check) {
  std::lock_guard lk(s_->mu);
  s_->guard = std::move(check);
}

std::vector<RecordedFrame> FakeServer::frames() const {
  std::lock_guard lk(s_->mu);
  return s_->frames;
}

std::size_t FakeServer::connections_accepted() const {
  std::lock_guard lk(s_->mu);
  return s_->accepted;
}

bool FakeServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  // Records are never cleared, so n is a total since the server started, not a number of new
  // requests.
  return s_->changed.wait_for(lk, limit, [&] { return s_->requests.size() >= n; });
}

bool FakeServer::wait_for_frames(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->frames.size() >= n; });
}

bool FakeServer::wait_for_sockets(std::string_view path, std::size_t n,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->live.count(std::string(path)) >= n; });
}

std::size_t FakeServer::push(std::string_view path, const net::Message& m) {
  std::vector<net::WebSocket> targets;
  {
    // The sockets are copied out so that sending happens without the lock.
    std::lock_guard lk(s_->mu);
    auto [a, b] = s_->live.equal_range(std::string(path));
    for (auto it = a; it != b; ++it) targets.push_back(it->second);
  }
  std::size_t n = 0;
  for (auto& ws : targets) {
    if (ws.try_send(m)) ++n;
  }
  return n;
}

void FakeServer::drop_sockets(std::string_view path) {
  std::lock_guard lk(s_->mu);
  auto [a, b] = s_->live.equal_range(std::string(path));
  // Entries stay listed until each session notices the abort and removes itself, so live_sockets
  // may lag behind this call.
  for (auto it = a; it != b; ++it) it->second.abort();
}

std::size_t FakeServer::live_sockets(std::string_view path) const {
  std::lock_guard lk(s_->mu);
  return s_->live.count(std::string(path));
}

}  // namespace testing::fakes
