/*
 * Plays the server side of a WebSocket feed: it checks the handshake line a client sends, answers
 * it from a script and pushes a test's text frames to the sessions that passed. install() hangs
 * its callbacks on one path of a FakeServer; they and the public methods share one State, guarded
 * by its mutex. A session enters `live` unacknowledged when accepted, is marked by a matching line
 * and leaves when it ends. Frames are sent with the mutex released, from copies made under it.
 */
#include "testing/fakes/kotak/fake_order_feed.h"

#include "foundation/src/json/json.h"
#include "testing/fakes/kotak/fake_kotak.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace testing::fakes::kotak {

namespace net = foundation::net;
using nlohmann::json;

// `token` and `sid` are set before install() and not reassigned, so the frame callback calls them
// without `mu`; the fields after `mu` are used under it.
struct FakeOrderFeed::State {
  std::function<std::string()> token;
  std::function<std::string()> sid;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  OrderFeedAckScript ack = OrderFeedAckScript::published();
  int refuse = 0;
  std::vector<std::string> texts;
  std::vector<std::chrono::steady_clock::time_point> starts;
  // Live sessions with whether their handshake line was received.
  std::vector<std::pair<net::WebSocket, bool>> live;
  // Counts handshakes, not live sessions: neither this nor `starts` shrinks when a session ends,
  // so a client that connects, drops and connects again counts as 2.
  std::size_t acknowledged = 0;
};

OrderFeedAckScript OrderFeedAckScript::published() {
  return {{}, fixture("order_feed_ack.json")};
}

OrderFeedAckScript OrderFeedAckScript::answering(std::string ak) {
  return {{}, foundation::json::write(json{{"type", "cn"}, {"ak", std::move(ak)}})};
}

FakeOrderFeed::FakeOrderFeed(std::string token, std::string sid)
    : s_(std::make_shared<State>()), own_(std::make_unique<FakeServer>()), path_("/realtime") {
  s_->token = [token = std::move(token)] { return token; };
  s_->sid = [sid = std::move(sid)] { return sid; };
  server_ = own_.get();
  install(*server_);
}

// `server` is borrowed and must outlive the use of url() and drop(). The route is not removed on
// destruction; its callbacks own the State, but whatever `token` and `sid` refer to must last as
// long as the server may call them.
FakeOrderFeed::FakeOrderFeed(FakeServer& server, std::string path,
                             std::function<std::string()> token, std::function<std::string()> sid)
    : s_(std::make_shared<State>()), server_(&server), path_(std::move(path)) {
  s_->token = std::move(token);
  s_->sid = std::move(sid);
  install(server);
}

FakeOrderFeed::~FakeOrderFeed() = default;

void FakeOrderFeed::install(FakeServer& server) {
  auto s = s_;
  FakeSocketScript script;
  script.refuse_body = "refused";
  script.refuse_for = [s](const net::Request&) {
    std::lock_guard lk(s->mu);
    return s->refuse;
  };
  script.on_accept = [s](const net::Request&, const net::WebSocket& ws) {
    {
      std::lock_guard lk(s->mu);
      s->starts.push_back(std::chrono::steady_clock::now());
      s->live.emplace_back(ws, false);
    }
    s->changed.notify_all();
  };
  script.on_end = [s](const net::WebSocket& ws) {
    std::lock_guard lk(s->mu);
    std::erase_if(s->live, [&](auto& e) { return e.first.handle() == ws.handle(); });
  };
  script.on_frame = [s](const net::WebSocket& ws, const net::Message& m) {
    if (m.kind != net::FrameKind::Text) return;
    // Built anew for each text frame, so the values of a later login count, and before locking, so
    // the caller's functions do not run under `mu`. With token T and sid S it is
    // {type:cn,Authorization:T,Sid:S,src:WEB}, compared byte for byte.
    const std::string expected =
        "{type:cn,Authorization:" + s->token() + ",Sid:" + s->sid() + ",src:WEB}";
    std::unique_lock lk(s->mu);
    s->texts.emplace_back(m.payload());
    auto me = std::find_if(s->live.begin(), s->live.end(),
                           [&](auto& e) { return e.first.handle() == ws.handle(); });
    std::vector<std::string> replies;
    // A wrong line leaves the session unacknowledged, so its next text frame is checked again;
    // after a match, frames are recorded and not answered.
    if (me != s->live.end() && !me->second) {
      if (m.payload() == expected) {
        // Set before the replies go out, and also when the script has no `ack`, so a pushed frame
        // can overtake the acknowledgement.
        me->second = true;
        ++s->acknowledged;
        replies = s->ack.before;
        if (s->ack.ack) replies.push_back(*s->ack.ack);
      } else {
        replies.push_back(R"({"type":"cn","ak":"no"})");
      }
    }
    lk.unlock();
    s->changed.notify_all();
    for (auto& r : replies) (void)ws.try_send(net::Message::text(std::move(r)));
  };
  server.on_socket(path_, std::move(script));
}

std::string FakeOrderFeed::url() const {
  return server_->ws_url(path_);
}

void FakeOrderFeed::set_ack(OrderFeedAckScript script) {
  std::lock_guard lk(s_->mu);
  s_->ack = std::move(script);
}

std::vector<std::string> FakeOrderFeed::texts() const {
  std::lock_guard lk(s_->mu);
  return s_->texts;
}
std::size_t FakeOrderFeed::sessions() const {
  std::lock_guard lk(s_->mu);
  return s_->starts.size();
}
std::vector<std::chrono::steady_clock::time_point> FakeOrderFeed::session_starts() const {
  std::lock_guard lk(s_->mu);
  return s_->starts;
}
bool FakeOrderFeed::wait_for_sessions(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->starts.size() >= n; });
}
bool FakeOrderFeed::wait_for_acknowledged(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->acknowledged >= n; });
}

std::size_t FakeOrderFeed::push_text(const std::string& text) {
  std::vector<net::WebSocket> to;
  {
    std::lock_guard lk(s_->mu);
    for (auto& [ws, acked] : s_->live) {
      if (acked) to.push_back(ws);
    }
  }
  std::size_t n = 0;
  // A failed send lowers the count and does not stop the rest.
  for (auto& ws : to) n += ws.try_send(net::Message::text(text)).has_value() ? 1 : 0;
  return n;
}

void FakeOrderFeed::drop() {
  server_->drop_sockets(path_);
}

void FakeOrderFeed::refuse_upgrade(int status) {
  std::lock_guard lk(s_->mu);
  s_->refuse = status;
}

}  // namespace testing::fakes::kotak
