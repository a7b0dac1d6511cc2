/*
 * Plays the order-update socket by installing a script of callbacks on the fake's server. The
 * callbacks and the public methods share one State: upgrades are checked against the fake's
 * tokens, accepted sessions join the live list, and each text frame is recorded and perhaps
 * answered. The push methods look a record up in the account book, rename its keys and send the
 * message to the live sessions. One mutex guards the flags, records and counts, and the waiting
 * methods sleep on a condition variable that accepts and text frames signal.
 */
#include "testing/fakes/fyers/fake_order_socket.h"

#include "foundation/src/json/json.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace testing::fakes::fyers {

namespace net = foundation::net;
using nlohmann::json;

struct FakeOrderSocket::State {
  FakeFyers* fake = nullptr;
  FakeFyersBook book;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool reject = false;
  bool silent = false;
  bool down = false;
  bool stall = false;
  std::vector<std::string> texts;
  std::vector<std::string> authorizations;
  // Both counts only grow, so a test that waits for a reconnect asks for one more than it has
  // already seen. The live list is what shrinks when a session ends.
  std::size_t sessions = 0;
  std::size_t subscribed = 0;
  std::vector<net::WebSocket> live;

  explicit State(FakeFyersBook b) : book(std::move(b)) {}
};

namespace {

// The published key map, short key -> REST key, per mapper; read once.
const json& key_maps() {
  // A key map that does not parse becomes an empty object, and short_keys then leaves the REST
  // names as they are.
  static const json maps = [] {
    auto parsed = foundation::json::parse(fixture("order_socket_key_maps.json"));
    return parsed ? std::move(*parsed) : json::object();
  }();
  return maps;
}

bool is_subscription(const json& message) {
  return message.is_object() && message.contains("T") && message["T"] == "SUB_ORD";
}

// Rows that lack the key or hold something other than text there are skipped, since get_ref would
// throw on another type. The scan runs to the end, so of several matches the last in the book's
// order wins.
std::optional<json> find_record(const json& rows, std::string_view key, std::string_view value) {
  std::optional<json> found;
  for (const auto& row : rows) {
    if (row.contains(key) && row[std::string(key)].is_string() &&
        row[std::string(key)].get_ref<const std::string&>() == value) {
      found = row;  // the latest one
    }
  }
  return found;
}

}  // namespace

namespace {

// Copies the live list and sends after the lock is released, so no send runs under the mutex that
// the session callbacks also take. A session that ended in between simply fails its try_send and
// is not counted.
std::size_t send_to_all(FakeOrderSocket::State& s, const net::Message& message) {
  std::vector<net::WebSocket> to;
  {
    std::lock_guard lk(s.mu);
    if (s.down) return 0;
    to = s.live;
  }
  std::size_t n = 0;
  for (const auto& ws : to) n += ws.try_send(message).has_value() ? 1 : 0;
  return n;
}

}  // namespace

FakeOrderSocket::FakeOrderSocket(FakeFyers& fake, FakeFyersBook book)
    : s_(std::make_shared<State>(std::move(book))), server_(&fake.server()) {
  s_->fake = &fake;
  auto s = s_;
  FakeSocketScript script;
  script.refuse_body = R"({"code":-16,"message":"Could not authenticate the user","s":"error"})";
  script.stall_for = [s](const net::Request&) {
    std::lock_guard lk(s->mu);
    return s->stall;
  };
  // The result is the HTTP status to refuse with, or 0 to let the upgrade through. The held-down
  // check comes first, so upgrades refused with 503 leave no entry in authorizations(). A missing
  // header is recorded as an empty text and refused with 401.
  script.refuse_for = [s](const net::Request& request) {
    const auto given = request.headers.get("authorization");
    std::lock_guard lk(s->mu);
    if (s->down) return 503;
    s->authorizations.emplace_back(given ? *given : std::string_view());
    return given && s->fake->accepts_authorization(*given) ? 0 : 401;
  };
  script.on_accept = [s](const net::Request&, const net::WebSocket& ws) {
    {
      std::lock_guard lk(s->mu);
      ++s->sessions;
      s->live.push_back(ws);
    }
    s->changed.notify_all();
  };
  script.on_end = [s](const net::WebSocket& ws) {
    std::lock_guard lk(s->mu);
    // Sessions are matched by handle, as the list holds copies of the WebSocket object and not the
    // one passed in.
    std::erase_if(s->live, [&](const auto& e) { return e.handle() == ws.handle(); });
  };
  script.on_frame = [s](const net::WebSocket& ws, const net::Message& m) {
    // Pings, pongs, closes and binary frames are not kept here; pongs() and closes() read them
    // from the server's own frame record.
    if (m.kind != net::FrameKind::Text) return;
    std::optional<std::string> reply;
    {
      std::lock_guard lk(s->mu);
      // Recorded before the silent check, so a test can still see what the client sent while
      // nothing is answered.
      s->texts.emplace_back(m.payload());
      if (!s->silent) {
        if (m.payload() == "ping") {
          reply = "pong";
        } else if (auto parsed = foundation::json::parse(m.payload());
                   parsed && is_subscription(*parsed)) {
          reply = s->reject ? R"({"s":"error"})" : R"({"s":"ok"})";
          // Rejected subscriptions are not counted, so wait_for_subscribed does not wake for them.
          if (!s->reject) ++s->subscribed;
        }
      }
    }
    s->changed.notify_all();
    // The reply is chosen under the lock but sent after it, for the same reason as in send_to_all.
    if (reply) (void)ws.try_send(net::Message::text(std::move(*reply)));
  };
  server_->on_socket(std::string(kFakeOrderSocketPath), std::move(script));
}

std::string FakeOrderSocket::url() const {
  return server_->ws_url(kFakeOrderSocketPath);
}

void FakeOrderSocket::reject_subscriptions(bool reject) {
  std::lock_guard lk(s_->mu);
  s_->reject = reject;
}
void FakeOrderSocket::go_silent(bool silent) {
  std::lock_guard lk(s_->mu);
  s_->silent = silent;
}
// The flag is set before the sessions are dropped, so a client that reconnects at once already
// meets the 503. The drop runs outside the lock because on_end takes the same mutex.
void FakeOrderSocket::hold_down(bool down) {
  {
    std::lock_guard lk(s_->mu);
    s_->down = down;
  }
  if (down) drop();
}
void FakeOrderSocket::stall_upgrades(bool stall) {
  std::lock_guard lk(s_->mu);
  s_->stall = stall;
}

std::vector<std::string> FakeOrderSocket::texts() const {
  std::lock_guard lk(s_->mu);
  return s_->texts;
}
std::vector<std::string> FakeOrderSocket::authorizations() const {
  std::lock_guard lk(s_->mu);
  return s_->authorizations;
}
std::vector<std::string> FakeOrderSocket::pongs() const {
  std::vector<std::string> out;
  for (const auto& f : server_->frames()) {
    if (f.path == kFakeOrderSocketPath && f.message.kind == net::FrameKind::Pong) {
      out.push_back(f.message.data);
    }
  }
  return out;
}
std::size_t FakeOrderSocket::closes() const {
  const auto frames = server_->frames();
  return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](const auto& f) {
    return f.path == kFakeOrderSocketPath && f.message.kind == net::FrameKind::Close;
  }));
}
std::size_t FakeOrderSocket::sessions() const {
  std::lock_guard lk(s_->mu);
  return s_->sessions;
}
// Returns at once if the count is already reached, and false if the limit passes first.
bool FakeOrderSocket::wait_for_sessions(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->sessions >= n; });
}
bool FakeOrderSocket::wait_for_subscribed(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->subscribed >= n; });
}

std::size_t FakeOrderSocket::push_text(const std::string& text) {
  return send_to_all(*s_, net::Message::text(text));
}
std::size_t FakeOrderSocket::push_binary(const std::string& data) {
  return send_to_all(*s_, net::Message::binary(data));
}
std::size_t FakeOrderSocket::push_ping(const std::string& data) {
  return send_to_all(*s_, net::Message::ping(data));
}

std::size_t FakeOrderSocket::push_order(std::string_view id) {
  const auto order = find_record(s_->book.order_book()["orderBook"], "id", id);
  return order ? push_order_record(*order) : 0;
}

std::size_t FakeOrderSocket::push_order_record(const json& record) {
  return push_text(
      foundation::json::write(json{{"orders", short_keys(record, "order_mapper")}, {"s", "ok"}}));
}

// An order filled in parts has several trades under one orderNumber; find_record gives the last of
// them. Yields 0 without sending when the order has no trade.
std::size_t FakeOrderSocket::push_trade(std::string_view id) {
  const auto trade = find_record(s_->book.trade_book()["tradeBook"], "orderNumber", id);
  if (!trade) return 0;
  return push_text(
      foundation::json::write(json{{"s", "ok"}, {"trades", short_keys(*trade, "trade_mapper")}}));
}

std::size_t FakeOrderSocket::push_position(std::string_view symbol) {
  const auto position = find_record(s_->book.net_positions()["netPositions"], "symbol", symbol);
  if (!position) return 0;
  return push_text(foundation::json::write(
      json{{"positions", short_keys(*position, "position_mapper")}, {"s", "ok"}}));
}

void FakeOrderSocket::drop() {
  server_->drop_sockets(kFakeOrderSocketPath);
}

// The map runs from short key to REST key, so each member needs a search by value. With a map
// entry {"x": "id"}, the member "id": "7" becomes "x": "7". An unknown mapper name leaves the
// whole record unchanged.
json FakeOrderSocket::short_keys(const json& record, std::string_view mapper) {
  const auto maps = key_maps().find(mapper);
  json out = json::object();
  for (const auto& [key, value] : record.items()) {
    std::string name = key;
    if (maps != key_maps().end()) {
      for (const auto& [short_key, rest_key] : maps->items()) {
        if (rest_key == key) {
          name = short_key;
          break;
        }
      }
    }
    out[name] = value;
  }
  return out;
}

}  // namespace testing::fakes::fyers
