/*
 * Checks and records the logins sent on the order-update socket, and pushes order alerts and other
 * frames to the live sessions. Incoming messages reach answer() through a script registered in the
 * constructor, while setters steer its replies by writing to the shared State. One mutex guards
 * the changing part of State; it is let go before a push to the server and is not held while the
 * client_id and token callbacks run.
 */
#include "testing/fakes/dhan/fake_order_feed.h"

#include <mutex>

namespace testing::fakes::dhan {

namespace net = foundation::net;
using nlohmann::json;

struct FakeDhanOrderFeed::State {
  mutable std::mutex mu;
  FakeDhanBook* book = nullptr;
  std::function<std::string()> client_id;
  std::function<std::string()> token;
  std::optional<json> refusal;
  std::chrono::steady_clock::time_point refuse_until{};
  std::vector<json> logins;
  std::size_t accepted = 0;
  std::size_t alerts = 0;
  bool silent = false;
};

namespace {

// Extra keys fail the login as well as missing ones, since both sizes are compared. A missing
// field reads as JSON null, which equals none of the wanted values, and a MsgCode sent as the text
// "42" fails too.
bool login_matches(const json& m, const std::string& client_id, const std::string& token) {
  if (!m.is_object() || m.size() != 2 || m.value("UserType", json()) != "SELF") return false;
  const auto req = m.find("LoginReq");
  if (req == m.end() || !req->is_object() || req->size() != 3) return false;
  return req->value("ClientId", json()) == json(client_id) &&
         req->value("MsgCode", json()) == json(42) && req->value("Token", json()) == json(token);
}

std::vector<net::Message> answer(FakeDhanOrderFeed::State& s, const net::Message& m) {
  if (m.kind != net::FrameKind::Text) return {};
  auto parsed = json::parse(m.payload(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("LoginReq")) return {};
  // Both callbacks run before the lock is taken, so they may take locks of their own.
  const std::string client_id = s.client_id();
  const std::string token = s.token();
  std::lock_guard lock(s.mu);
  s.logins.push_back(parsed);
  const bool good = login_matches(parsed, client_id, token);
  // Counted before the silent and refusal checks, so a right login counts even when it gets no
  // reply or the refusal text.
  if (good) ++s.accepted;
  if (s.silent) return {};
  if (!good) {
    return {net::Message::text(
        json{{"errorCode", "DH-901"}, {"errorMessage", "Invalid authentication"}}.dump())};
  }
  if (s.refusal) return {net::Message::text(s.refusal->dump())};
  return {};
}

}  // namespace

FakeDhanOrderFeed::FakeDhanOrderFeed(FakeServer& server, FakeDhanBook& book,
                                     std::function<std::string()> client_id,
                                     std::function<std::string()> token)
    : server_(server), s_(std::make_shared<State>()) {
  s_->book = &book;
  s_->client_id = std::move(client_id);
  s_->token = std::move(token);
  FakeSocketScript script;
  // The script's callbacks share ownership of State, so it stays alive for as long as the server
  // keeps them.
  auto s = s_;
  script.on_message = [s](const net::Message& m) { return answer(*s, m); };
  script.refuse_for = [s](const net::Request&) {
    std::lock_guard lock(s->mu);
    return std::chrono::steady_clock::now() < s->refuse_until ? 503 : 0;
  };
  server_.on_socket(std::string(kOrderFeedPath), std::move(script));
}

std::string FakeDhanOrderFeed::url() const {
  return server_.ws_url(kOrderFeedPath);
}

std::size_t FakeDhanOrderFeed::send_alert(std::string_view order_id) {
  const auto alert = s_->book->alert(order_id);
  if (!alert || silent()) return 0;
  const std::size_t took = server_.push(kOrderFeedPath, net::Message::text(alert->dump()));
  // Adds deliveries, not calls: one alert taken by three sessions adds 3.
  std::lock_guard lock(s_->mu);
  s_->alerts += took;
  return took;
}

std::size_t FakeDhanOrderFeed::send(const net::Message& message) {
  if (silent()) return 0;
  return server_.push(kOrderFeedPath, message);
}

void FakeDhanOrderFeed::go_silent(bool silent) {
  std::lock_guard lock(s_->mu);
  s_->silent = silent;
}

bool FakeDhanOrderFeed::silent() const {
  std::lock_guard lock(s_->mu);
  return s_->silent;
}

void FakeDhanOrderFeed::refuse_logins(std::optional<json> reply) {
  std::lock_guard lock(s_->mu);
  s_->refusal = std::move(reply);
}

void FakeDhanOrderFeed::drop() {
  server_.drop_sockets(kOrderFeedPath);
}

void FakeDhanOrderFeed::refuse_for(std::chrono::milliseconds period) {
  std::lock_guard lock(s_->mu);
  // The new deadline replaces the old one: 500 ms followed at once by 100 ms ends after about 100
  // ms.
  s_->refuse_until = std::chrono::steady_clock::now() + period;
}

std::size_t FakeDhanOrderFeed::live_sessions() const {
  return server_.live_sockets(kOrderFeedPath);
}
std::vector<json> FakeDhanOrderFeed::logins() const {
  std::lock_guard lock(s_->mu);
  return s_->logins;
}
std::size_t FakeDhanOrderFeed::accepted_logins() const {
  std::lock_guard lock(s_->mu);
  return s_->accepted;
}
std::size_t FakeDhanOrderFeed::alerts_sent() const {
  std::lock_guard lock(s_->mu);
  return s_->alerts;
}

}  // namespace testing::fakes::dhan
