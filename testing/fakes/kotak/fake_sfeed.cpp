/*
 * Plays the server side of a market feed WebSocket so tests can script its answers and see what a
 * client sent. The socket callbacks and the public members meet in one State, guarded by its
 * mutex. An accepted session enters the live list as unauthenticated, a valid first frame promotes
 * it, and later subscribe frames are answered from the acknowledgement script. The callbacks work
 * out their replies under the lock and send them after releasing it. Tests should wait with the
 * wait_for members, whose counts only grow, before they push data to sessions.
 */
#include "testing/fakes/kotak/fake_sfeed.h"

#include "foundation/src/json/json.h"
#include "testing/fakes/kotak/fake_kotak.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace testing::fakes::kotak {

namespace net = foundation::net;
using nlohmann::json;

// Held by shared_ptr from both the fake and its callbacks, so a callback that outlives the fake
// still has valid state. sid and ucc are set before install and not changed later; the rest is
// read and written under mu.
struct FakeSfeed::State {
  std::function<std::string()> sid;
  std::string ucc;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  SfeedAuthScript auth = SfeedAuthScript::standard();
  SfeedAckScript ack;
  int refuse = 0;
  std::vector<std::string> texts;
  // One entry per accepted upgrade, kept after the session ends, so sessions() counts past
  // sessions too.
  std::vector<std::chrono::steady_clock::time_point> starts;
  // Live sessions by handle, with whether they authenticated.
  std::vector<std::pair<net::WebSocket, bool>> live;
  // Goes up once per session and is not lowered when a session ends.
  std::size_t authenticated = 0;

  // Runs with mu held, and so does the sid callback it calls, which therefore must not call back
  // into this fake. Each contains test stands before its operator[], because on a const json a
  // missing key there is undefined behaviour.
  bool auth_frame_valid(const json& j) const {
    auto text_is = [&](const char* key, std::initializer_list<const char*> allowed) {
      auto it = j.find(key);
      // A missing key or a value of another type fails the check instead of throwing.
      if (it == j.end() || !it->is_string()) return false;
      return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return *it == a; });
    };
    if (!j.is_object()) return false;
    // Platform and version are matched as a pair: "Web" with "1.0" satisfies neither line and is
    // refused.
    const bool kotak_client = text_is("platform", {"Web"}) && text_is("version", {"1.2.3"});
    const bool ours = text_is("platform", {"NEOTRADEAPI"}) && text_is("version", {"1.0"});
    return j.contains("auth") && j["auth"].is_string() && j["auth"] == sid() &&
           j.contains("user") && j["user"] == ucc && text_is("format", {"native_batch"}) &&
           text_is("source", {"NEOTRADEAPI"}) && (kotak_client || ours) &&
           j.contains("sdk_version") && j["sdk_version"] == 2 && j.contains("sessionValidation") &&
           j["sessionValidation"] == false && j.contains("conn_req_time") &&
           j["conn_req_time"].is_number_integer() && j.contains("sdk_date") &&
           j["sdk_date"].is_string();
  }
};

// The order of the replies is the order of sending: 1119 first, then the 1117 that carries the
// format, so a test can pass another format to see how a client reacts.
SfeedAuthScript SfeedAuthScript::standard(std::string format) {
  SfeedAuthScript s;
  s.replies.push_back(fixture("sfeed_auth_response_1119.json"));
  s.replies.push_back(foundation::json::write(
      json{{"message_code", 1117}, {"format", std::move(format)}, {"message", "Authenticated"}}));
  return s;
}

SfeedAuthScript SfeedAuthScript::published_1119_only() {
  SfeedAuthScript s;
  s.replies.push_back(fixture("sfeed_auth_response_1119.json"));
  return s;
}

// The fixed sid is wrapped in a function so that both constructors feed the same check. server_
// must point at the owned server before install uses it.
FakeSfeed::FakeSfeed(std::string sid, std::string ucc)
    : s_(std::make_shared<State>()), own_(std::make_unique<FakeServer>()), path_("/feed") {
  s_->sid = [sid = std::move(sid)] { return sid; };
  s_->ucc = std::move(ucc);
  server_ = own_.get();
  install(*server_);
}

// The server is borrowed and own_ stays null, so the server must outlive any use of url() or
// drop(). The sid function is asked again for each authentication frame, which lets a new login
// change the accepted value.
FakeSfeed::FakeSfeed(FakeServer& server, std::string path, std::function<std::string()> sid,
                     std::string ucc)
    : s_(std::make_shared<State>()), server_(&server), path_(std::move(path)) {
  s_->sid = std::move(sid);
  s_->ucc = std::move(ucc);
  install(server);
}

FakeSfeed::~FakeSfeed() = default;

void FakeSfeed::install(FakeServer& server) {
  // The callbacks capture this copy and not the fake itself, so they do not depend on the fake's
  // lifetime.
  auto s = s_;
  FakeSocketScript script;
  script.refuse_body = "refused";
  script.refuse_for = [s](const net::Request&) {
    std::lock_guard lk(s->mu);
    return s->refuse;
  };
  script.on_accept = [s](const net::Request&, const net::WebSocket& ws) {
    {
      // Both lists change under one lock, so whoever sees the new count also finds the session in
      // the live list unless it has already ended.
      std::lock_guard lk(s->mu);
      s->starts.push_back(std::chrono::steady_clock::now());
      s->live.emplace_back(ws, false);
    }
    s->changed.notify_all();
  };
  // Wakes nobody, because the waits look at totals that an ending session does not change.
  script.on_end = [s](const net::WebSocket& ws) {
    std::lock_guard lk(s->mu);
    std::erase_if(s->live, [&](auto& e) { return e.first.handle() == ws.handle(); });
  };
  script.on_frame = [s](const net::WebSocket& ws, const net::Message& m) {
    if (m.kind != net::FrameKind::Text) return;
    std::unique_lock lk(s->mu);
    // Recorded before the frame is parsed or judged, so texts() also shows malformed and refused
    // frames.
    s->texts.push_back(m.data);
    auto me = std::find_if(s->live.begin(), s->live.end(),
                           [&](auto& e) { return e.first.handle() == ws.handle(); });
    if (me == s->live.end()) return;
    auto doc = foundation::json::parse(m.data);
    std::vector<std::string> replies;
    bool close = false;
    std::chrono::milliseconds delay{0};
    // Until a frame passes the check, every text frame is treated as an authentication attempt. A
    // failed one gets 1120 but leaves the session open, so the client may try again.
    if (!me->second) {
      if (doc && s->auth_frame_valid(*doc)) {
        me->second = true;
        ++s->authenticated;
        // Copied while the lock is held, so a later set_auth cannot alter replies already being
        // sent.
        replies = s->auth.replies;
        close = s->auth.close_after;
        delay = s->auth.delay;
      } else {
        replies.push_back(foundation::json::write(
            json{{"message_code", 1120}, {"message", "Authentication failed"}}));
      }
    } else if (doc && doc->is_object() && doc->contains("event") && (*doc)["event"].is_string()) {
      const std::string event = (*doc)["event"];
      const auto& ack = s->ack;
      // The prefix test takes any event starting with "subscribe"; "unsubscribe" does not start
      // with it, and "subscribeExchange" does and so is excluded by name.
      if (event.rfind("subscribe", 0) == 0 && event != "subscribeExchange" && !ack.silent) {
        std::vector<std::string> items;
        const std::string tokens = doc->value("inputtoken", "");
        // Splits at commas and drops empty pieces. For "a|1,,b|2" it takes "a|1" at 0, skips the
        // empty piece at 4, takes "b|2" at 5, and ends with pos 9 past the size 8.
        for (std::size_t pos = 0; pos <= tokens.size();) {
          auto comma = tokens.find(',', pos);
          if (comma == std::string::npos) comma = tokens.size();
          if (comma > pos) items.push_back(tokens.substr(pos, comma - pos));
          pos = comma + 1;
        }
        // A limit above the item count changes nothing; a limit of 0 still sends a reply, with
        // nothing confirmed.
        if (ack.confirm_first && *ack.confirm_first < items.size())
          items.resize(*ack.confirm_first);
        // Starts as an object so that no items is written as {} and not as null.
        json confirmed = json::object();
        for (auto& i : items) {
          std::string key = i;
          if (ack.form == SfeedAckScript::Form::ErrorCodeData) {
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
          }
          // The value is the text after the first bar, in its original case: "a|1" gives "1".
          // Without a bar, npos + 1 wraps to 0 and the whole item is used. Repeated items fold
          // into one key.
          confirmed[key] = i.substr(i.find('|') + 1);
        }
        json reply = {{"message_code", 1109}};
        switch (ack.form) {
          case SfeedAckScript::Form::ErrorCodeData:
            if (!ack.error_code.is_null()) reply["error_code"] = ack.error_code;
            reply["data"] = confirmed;
            break;
          case SfeedAckScript::Form::TradingSymbols:
            reply["message"] = "Subscribed";
            reply["trading_symbols"] = confirmed;
            break;
          case SfeedAckScript::Form::Neither:
            reply["message"] = "Subscribed";
            break;
        }
        replies.push_back(foundation::json::write(reply));
      }
    }
    // Released before the sleep and the sends so that other sessions and test calls are not held
    // up. Only local copies are used from here on, and waiters may wake before the replies have
    // gone out.
    lk.unlock();
    s->changed.notify_all();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    for (auto& r : replies) (void)ws.try_send(net::Message::text(std::move(r)));
    // Sent after the replies, so the client can read them before the normal closure.
    if (close) (void)ws.try_send(net::Message(net::FrameKind::Close, "", 1000));
  };
  server.on_socket(path_, std::move(script));
}

std::string FakeSfeed::url() const {
  return server_->ws_url(path_);
}

void FakeSfeed::set_auth(SfeedAuthScript script) {
  std::lock_guard lk(s_->mu);
  s_->auth = std::move(script);
}
void FakeSfeed::set_ack(SfeedAckScript script) {
  std::lock_guard lk(s_->mu);
  s_->ack = std::move(script);
}
void FakeSfeed::refuse_upgrade(int status) {
  std::lock_guard lk(s_->mu);
  s_->refuse = status;
}

std::vector<std::string> FakeSfeed::texts() const {
  std::lock_guard lk(s_->mu);
  return s_->texts;
}
// Returns true as soon as n texts have been recorded in total and false if the limit passes first;
// texts recorded before the call count.
bool FakeSfeed::wait_for_texts(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->texts.size() >= n; });
}
std::size_t FakeSfeed::sessions() const {
  std::lock_guard lk(s_->mu);
  return s_->starts.size();
}
std::vector<std::chrono::steady_clock::time_point> FakeSfeed::session_starts() const {
  std::lock_guard lk(s_->mu);
  return s_->starts;
}
bool FakeSfeed::wait_for_sessions(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->starts.size() >= n; });
}
std::size_t FakeSfeed::authenticated_sessions() const {
  std::lock_guard lk(s_->mu);
  return s_->authenticated;
}
bool FakeSfeed::wait_for_authenticated(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->authenticated >= n; });
}

// Copies the socket handles under the lock and sends without it, so a slow client does not block
// the callbacks. A session that ended in between fails its send and is not counted.
std::size_t FakeSfeed::push_binary(const std::string& bytes) {
  std::vector<net::WebSocket> to;
  {
    std::lock_guard lk(s_->mu);
    for (auto& [ws, authed] : s_->live) {
      if (authed) to.push_back(ws);
    }
  }
  std::size_t n = 0;
  for (auto& ws : to) n += ws.try_send(net::Message::binary(bytes)).has_value() ? 1 : 0;
  return n;
}

// Unlike push_binary, this also reaches sessions that have not authenticated.
std::size_t FakeSfeed::push_text(const std::string& text) {
  std::vector<net::WebSocket> to;
  {
    std::lock_guard lk(s_->mu);
    for (auto& [ws, authed] : s_->live) to.push_back(ws);
  }
  std::size_t n = 0;
  for (auto& ws : to) n += ws.try_send(net::Message::text(text)).has_value() ? 1 : 0;
  return n;
}

void FakeSfeed::drop() {
  server_->drop_sockets(path_);
}

}  // namespace testing::fakes::kotak
