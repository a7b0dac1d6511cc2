/*
 * Runs a loopback WebSocket server and keeps the state a test needs to steer and inspect its
 * clients. The server's callbacks feed State: refusal() judges an upgrade, accepted() adds a
 * session, frame() applies subscription messages and ended() removes the session. Tests read that
 * state through the locked getters, or block in the wait functions, which the callbacks wake
 * through one condition variable. Outgoing data goes the other way: the socket handles are copied
 * under the lock and the sends happen after it is released. A separate thread sends periodic
 * heartbeats under its own mutex, and the destructor must stop it before anything else is torn
 * down.
 */
#include "testing/fakes/kite/fake_ticker.h"

#include "foundation/src/net/url.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace testing::fakes::kite {

namespace net = foundation::net;

// Two locks split the fields: mu guards the credentials, records and sessions, beat_mu guards the
// heartbeat flags and period. No code holds both at once, so there is no lock order to keep;
// preserve that when adding methods.
struct FakeTicker::State {
  struct Session {
    net::WebSocket socket;
    std::map<std::uint32_t, TickerMode> modes;
  };

  std::string api_key;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::string access_token;
  std::function<bool(std::string_view)> token_check;
  int refuse_status = 0;
  std::vector<std::string> targets;
  std::vector<std::string> texts;
  // In accept order.
  std::vector<std::shared_ptr<Session>> sessions;

  std::mutex beat_mu;
  std::condition_variable beat_cv;
  bool beating = false;
  bool stopping = false;
  std::chrono::milliseconds beat_period{1000};
  std::thread beat_thread;

  // Returns copies of the handles so that callers send or abort without holding mu, which the
  // server callbacks also need.
  std::vector<net::WebSocket> live() const {
    std::lock_guard lk(mu);
    std::vector<net::WebSocket> out;
    for (const auto& s : sessions) out.push_back(s->socket);
    return out;
  }

  std::size_t send_all(const net::Message& m) const {
    std::size_t n = 0;
    for (auto& ws : live()) {
      if (ws.try_send(m)) ++n;
    }
    return n;
  }

  // Returns 0 to let the upgrade through, otherwise the HTTP status to refuse it with. When a
  // parameter is repeated, the first value counts. A wrong key gives 403 even if the token is also
  // wrong; the right key with an empty token gives 401.
  int refusal(const net::Request& req) {
    std::string key_seen;
    std::string token_seen;
    bool has_key = false;
    bool has_token = false;
    if (auto q = req.query()) {
      for (auto& [name, value] : net::parse_query(*q)) {
        if (name == "api_key" && !has_key) {
          key_seen = value;
          has_key = true;
        } else if (name == "access_token" && !has_token) {
          token_seen = value;
          has_token = true;
        }
      }
    }
    std::lock_guard lk(mu);
    // Recorded before any verdict, so refused attempts count in attempts() too.
    targets.push_back(req.target());
    changed.notify_all();
    if (refuse_status > 0) return refuse_status;
    if (!has_key || key_seen != api_key) return 403;
    if (!has_token || token_seen.empty()) return 401;
    // token_check runs with mu held, so it must not call back into this ticker's locking members:
    // the mutex is not recursive.
    if (token_seen == access_token || (token_check && token_check(token_seen))) return 0;
    return 401;
  }

  void accepted(const net::WebSocket& ws) {
    std::lock_guard lk(mu);
    sessions.push_back(std::make_shared<Session>(Session{ws, {}}));
    changed.notify_all();
  }

  void ended(const net::WebSocket& ws) {
    std::lock_guard lk(mu);
    // Sessions are matched by handle. Erasing the entry also discards its subscriptions, so a
    // client that reconnects starts with none.
    std::erase_if(sessions, [&](const auto& s) { return s->socket.handle() == ws.handle(); });
    changed.notify_all();
  }

  // Skips elements that are not unsigned integers: [5, "x", -1] yields just 5. A value that is not
  // an array yields nothing.
  static std::vector<std::uint32_t> tokens_of(const nlohmann::json& v) {
    std::vector<std::uint32_t> out;
    if (!v.is_array()) return out;
    for (const auto& t : v) {
      if (t.is_number_unsigned()) out.push_back(t.get<std::uint32_t>());
    }
    return out;
  }

  void frame(const net::WebSocket& ws, const net::Message& m) {
    if (m.kind != net::FrameKind::Text) return;
    std::lock_guard lk(mu);
    texts.push_back(m.data);
    // A waiter cannot resume until mu is released at the end of this method, so once
    // wait_for_texts returns, the subscription change from that text has been applied.
    changed.notify_all();
    // With exceptions turned off, malformed JSON gives a discarded value that fails is_object().
    // The text stays in the record but changes no subscription.
    auto parsed = nlohmann::json::parse(m.data, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("a") || !parsed.contains("v")) return;
    std::shared_ptr<Session> session;
    for (const auto& s : sessions) {
      if (s->socket.handle() == ws.handle()) session = s;
    }
    if (!session) return;
    const auto action = parsed["a"].is_string() ? parsed["a"].get<std::string>() : "";
    const auto& v = parsed["v"];
    if (action == "subscribe") {
      // emplace leaves an existing entry alone, so subscribing again to a token in full mode does
      // not reset it to quote.
      for (auto t : tokens_of(v)) session->modes.emplace(t, TickerMode::Quote);
    } else if (action == "unsubscribe") {
      for (auto t : tokens_of(v)) session->modes.erase(t);
    } else if (action == "mode" && v.is_array() && v.size() == 2 && v[0].is_string()) {
      const auto name = v[0].get<std::string>();
      const TickerMode mode = name == "full"    ? TickerMode::Full
                              : name == "ltp"   ? TickerMode::Ltp
                                                : TickerMode::Quote;
      // Only tokens already subscribed change mode; the others are ignored, not added.
      for (auto t : tokens_of(v[1])) {
        if (auto it = session->modes.find(t); it != session->modes.end()) it->second = mode;
      }
    }
  }
};

FakeTicker::FakeTicker(std::string api_key, std::string access_token)
    : s_(std::make_shared<State>()), server_(std::make_unique<FakeServer>()) {
  s_->api_key = std::move(api_key);
  s_->access_token = std::move(access_token);
  FakeSocketScript script;
  // The server's callbacks hold weak references, so they do not keep State and the sockets in it
  // alive.
  std::weak_ptr<State> weak = s_;
  script.refuse_for = [weak](const net::Request& req) {
    auto s = weak.lock();
    return s ? s->refusal(req) : 503;
  };
  script.on_accept = [weak](const net::Request&, const net::WebSocket& ws) {
    if (auto s = weak.lock()) s->accepted(ws);
  };
  script.on_frame = [weak](const net::WebSocket& ws, const net::Message& m) {
    if (auto s = weak.lock()) s->frame(ws, m);
  };
  script.on_end = [weak](const net::WebSocket& ws) {
    if (auto s = weak.lock()) s->ended(ws);
  };
  server_->on_socket("/", std::move(script));
  // The raw pointer stays valid because the destructor joins this thread while s_ still owns the
  // State.
  s_->beat_thread = std::thread([s = s_.get()] {
    std::unique_lock lk(s->beat_mu);
    for (;;) {
      if (s->stopping) return;
      if (!s->beating) {
        s->beat_cv.wait(lk);
        continue;
      }
      // The first beat comes one full period after starting from idle. A notify ends this wait
      // early, hence the second look at the flags.
      s->beat_cv.wait_for(lk, s->beat_period);
      if (s->beating && !s->stopping) {
        // Released during the send so that start_heartbeats, go_silent and the destructor are not
        // held up by it.
        lk.unlock();
        s->send_all(net::Message::binary(heartbeat()));
        lk.lock();
      }
    }
  });
}

FakeTicker::~FakeTicker() {
  {
    // The flag is set under beat_mu because the thread tests it under the same lock before
    // waiting; otherwise the notify could fall between test and wait and be lost.
    std::lock_guard lk(s_->beat_mu);
    s_->stopping = true;
  }
  s_->beat_cv.notify_all();
  s_->beat_thread.join();
  // Our handles go first: a session must not outlive the server's runtime.
  std::vector<std::shared_ptr<State::Session>> sessions;
  {
    std::lock_guard lk(s_->mu);
    sessions.swap(s_->sessions);
  }
  sessions.clear();
  server_.reset();
}

std::string FakeTicker::url() const {
  return "ws://127.0.0.1:" + std::to_string(server_->port());
}

void FakeTicker::set_access_token(std::string token) {
  std::lock_guard lk(s_->mu);
  s_->access_token = std::move(token);
}

void FakeTicker::set_token_check(std::function<bool(std::string_view)> check) {
  std::lock_guard lk(s_->mu);
  s_->token_check = std::move(check);
}

void FakeTicker::refuse_all(int status) {
  std::lock_guard lk(s_->mu);
  s_->refuse_status = status;
}

std::vector<std::string> FakeTicker::connect_targets() const {
  std::lock_guard lk(s_->mu);
  return s_->targets;
}

std::size_t FakeTicker::attempts() const {
  std::lock_guard lk(s_->mu);
  return s_->targets.size();
}

bool FakeTicker::wait_for_attempts(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->targets.size() >= n; });
}

std::size_t FakeTicker::live_sessions() const {
  std::lock_guard lk(s_->mu);
  return s_->sessions.size();
}

bool FakeTicker::wait_for_live_sessions(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  // Tests for equality, not a minimum, since sessions also go away: n = 0 waits until all have
  // ended.
  return s_->changed.wait_for(lk, limit, [&] { return s_->sessions.size() == n; });
}

std::vector<std::string> FakeTicker::received_texts() const {
  std::lock_guard lk(s_->mu);
  return s_->texts;
}

bool FakeTicker::wait_for_texts(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->texts.size() >= n; });
}

std::map<std::uint32_t, TickerMode> FakeTicker::subscriptions() const {
  std::lock_guard lk(s_->mu);
  std::map<std::uint32_t, TickerMode> out;
  // insert keeps the first entry for a token. If the earlier session has token 5 in quote and a
  // later one has it in full, the result says quote.
  for (const auto& s : s_->sessions) out.insert(s->modes.begin(), s->modes.end());
  return out;
}

std::size_t FakeTicker::stream(std::span<const FullPacket> instruments,
                               std::span<const IndexFullPacket> indices) {
  std::vector<std::pair<net::WebSocket, std::string>> out;
  {
    std::lock_guard lk(s_->mu);
    for (const auto& s : s_->sessions) {
      MessageBuilder b;
      for (const auto& p : instruments) {
        auto it = s->modes.find(p.quote.token);
        if (it == s->modes.end()) continue;
        if (it->second == TickerMode::Full) b.add(p);
        else if (it->second == TickerMode::Quote) b.add(as_quote(p));
        else b.add(as_ltp(p));
      }
      for (const auto& p : indices) {
        auto it = s->modes.find(p.quote.token);
        if (it == s->modes.end()) continue;
        if (it->second == TickerMode::Full) b.add(p);
        else if (it->second == TickerMode::Quote) b.add(as_quote(p));
        else b.add(as_ltp(p));
      }
      // A session with no matching packet gets no message and is not counted.
      if (b.packet_count() > 0) out.emplace_back(s->socket, b.build());
    }
  }
  std::size_t n = 0;
  for (auto& [ws, bytes] : out) {
    if (ws.try_send(net::Message::binary(std::move(bytes)))) ++n;
  }
  return n;
}

std::size_t FakeTicker::send_binary(const std::string& bytes) {
  return s_->send_all(net::Message::binary(bytes));
}

std::size_t FakeTicker::send_heartbeat() { return send_binary(heartbeat()); }

void FakeTicker::start_heartbeats(std::chrono::milliseconds period) {
  {
    std::lock_guard lk(s_->beat_mu);
    s_->beating = true;
    s_->beat_period = period;
  }
  s_->beat_cv.notify_all();
}

void FakeTicker::go_silent() {
  {
    std::lock_guard lk(s_->beat_mu);
    s_->beating = false;
  }
  s_->beat_cv.notify_all();
}

std::size_t FakeTicker::send_order_postback(const nlohmann::json& order) {
  // nlohmann turns a list of pairs that each start with a string into an object, not an array.
  return send_text(nlohmann::json{{"type", "order"}, {"data", order}}.dump());
}

std::size_t FakeTicker::send_error(const std::string& text) {
  return send_text(nlohmann::json{{"type", "error"}, {"data", text}}.dump());
}

std::size_t FakeTicker::send_text(const std::string& text) {
  return s_->send_all(net::Message::text(text));
}

void FakeTicker::drop() {
  // The session list is not touched here; entries leave it through ended(), so use
  // wait_for_live_sessions(0) to see the drop completed.
  for (auto& ws : s_->live()) ws.abort();
}

}  // namespace testing::fakes::kite
