/*
 * Plays the server side of a binary price feed over WebSocket, with switches for refusing,
 * delaying or dropping what it sends. Socket callbacks keep the list of live sessions and turn
 * each binary frame into a recorded request, a change of subscriptions and an answer. The push
 * methods build data frames for the topics each session subscribed to, a snapshot for a topic's
 * first record and deltas after it. Frames are built under the state's mutex and sent after it is
 * released. An optional thread, paced under a second mutex, repeats the price push.
 */
#include "testing/fakes/fyers/fake_hsm.h"

#include "foundation/src/json/json.h"
#include "testing/fakes/fyers/hsm_frames.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace testing::fakes::fyers {

namespace net = foundation::net;
using nlohmann::json;

namespace {

// Prices are whole hundredths, the same scale `record` uses when it converts a given price.
constexpr std::int32_t kStockStart = 10'000;     // 100.00
constexpr std::int32_t kIndexStart = 2'200'000;  // 22,000.00
constexpr std::int32_t kStep = 5;                // 0.05

// How a record's value follows from its price: the price plus or minus an offset, a constant,
// or no value.
struct ValueRule {
  // None still fills its place in the record with an empty value, so the values after it keep
  // their wire positions.
  enum class Kind : std::uint8_t { Plus, Minus, Constant, None };
  Kind kind = Kind::None;
  std::int32_t amount = 0;
};

// The rule of a value name (Fyers' SDK name).
ValueRule rule_of(std::string_view name) {
  using K = ValueRule::Kind;
  // These names sit at or above the price. The last character of an ask price name sets its level:
  // "ask_price3" gives 3 * 5 = 15, so a price of 10000 asks 10015.
  if (name == "ltp" || name.starts_with("ask_price") || name == "avg_trade_price" ||
      name == "high_price" || name == "Yhigh" || name == "upper_ckt") {
    return {K::Plus, name.starts_with("ask_price") ? kStep * (name.back() - '0') : 0};
  }
  // These sit below the price, bids by level and the others by one step, so at 10000 the low is
  // 9995 while the high above equals the price.
  if (name.starts_with("bid_price") || name == "low_price" || name == "Ylow" ||
      name == "lower_ckt" || name == "open_price" || name == "prev_close_price") {
    return {K::Minus, name.starts_with("bid_price") ? kStep * (name.back() - '0') : kStep};
  }
  if (name.ends_with("_size") || name.starts_with("bid_size") || name.starts_with("ask_size")) {
    return {K::Constant, 75};
  }
  if (name.starts_with("bid_order") || name.starts_with("ask_order")) return {K::Constant, 3};
  if (name == "vol_traded_today") return {K::Constant, 150'000};
  if (name == "OI") return {K::Constant, 50'000};
  if (name == "last_traded_qty") return {K::Constant, 75};
  if (name == "tot_buy_qty" || name == "tot_sell_qty") return {K::Constant, 9'000};
  if (name == "last_traded_time" || name == "exch_feed_time") {
    return {K::Constant, 1'772'683'200};  // 2026-03-05 04:00:00 UTC
  }
  // An unlisted name gets the None rule and goes out without a value.
  return {};
}

// The value rules of each topic kind, in wire order: Fyers' SDK table without its two texts,
// read once (a record is priced per push, so it must not compare names every time).
struct FieldOrder {
  std::vector<ValueRule> stock;
  std::vector<ValueRule> index;
  std::vector<ValueRule> depth;
};

std::vector<ValueRule> rules_of(const json& table, const char* name) {
  std::vector<ValueRule> out;
  // A missing list yields no rules, and records of that kind then carry no values.
  if (!table.contains(name)) return out;
  for (const auto& v : table[name]) {
    const auto text = v.get<std::string>();
    if (text != "type" && text != "symbol") out.push_back(rule_of(text));
  }
  return out;
}

const FieldOrder& field_order() {
  // Initialised once even when several threads arrive together. If the fixture does not parse, all
  // three lists are empty.
  static const FieldOrder order = [] {
    auto parsed = foundation::json::parse(fixture("hsm_field_order.json"));
    const json table = parsed ? std::move(*parsed) : json::object();
    return FieldOrder{rules_of(table, "data_val"), rules_of(table, "index_val"),
                      rules_of(table, "depthvalue")};
  }();
  return order;
}

std::uint16_t load16(std::string_view b, std::size_t at) {
  // Big-endian: bytes 0x01 0x2C give 300. The unsigned casts stop a byte of 0x80 or more from
  // being sign-extended into the result. The caller must have checked that both bytes exist.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                    static_cast<unsigned char>(b[at + 1]));
}

// The request's fields (id -> value), none when it does not parse.
std::optional<std::map<std::uint8_t, std::string>> request_fields(std::string_view b) {
  // Byte 2 is the type, read by the caller, and byte 3 the field count. Each field is then a
  // one-byte id, a two-byte length and its value, so a four-byte value takes seven bytes. A field
  // running past the end voids the whole request; a repeated id keeps its last value.
  if (b.size() < 4) return std::nullopt;
  std::map<std::uint8_t, std::string> fields;
  std::size_t at = 4;
  for (std::size_t i = 0; i < static_cast<unsigned char>(b[3]); ++i) {
    if (at + 3 > b.size()) return std::nullopt;
    const auto id = static_cast<std::uint8_t>(b[at]);
    const std::size_t length = load16(b, at + 1);
    at += 3;
    if (at + length > b.size()) return std::nullopt;
    fields[id] = std::string(b.substr(at, length));
    at += length;
  }
  return fields;
}

std::vector<std::string> topic_list(std::string_view list) {
  std::vector<std::string> topics;
  if (list.size() < 2) return topics;
  // A two-byte count, then for each topic a one-byte length and its text. Unlike the field parser,
  // a list cut short keeps the topics read so far.
  const std::size_t count = load16(list, 0);
  std::size_t at = 2;
  for (std::size_t i = 0; i < count && at < list.size(); ++i) {
    const std::size_t length = static_cast<unsigned char>(list[at]);
    ++at;
    if (at + length > list.size()) break;
    topics.emplace_back(list.substr(at, length));
    at += length;
  }
  return topics;
}

// The values of one record of a topic at `price` (a raw integer).
hsm::RawValues topic_values(std::string_view topic, std::int32_t price) {
  const auto& order = field_order();
  // The prefix picks the rules; a topic with neither prefix is priced as a stock.
  const bool depth = topic.starts_with("dp|");
  const bool index = topic.starts_with("if|");
  const auto& rules = depth ? order.depth : index ? order.index : order.stock;
  hsm::RawValues values;
  values.reserve(rules.size());
  for (const auto& rule : rules) {
    switch (rule.kind) {
      case ValueRule::Kind::Plus:
        values.emplace_back(price + rule.amount);
        break;
      case ValueRule::Kind::Minus:
        values.emplace_back(price - rule.amount);
        break;
      case ValueRule::Kind::Constant:
        values.emplace_back(rule.amount);
        break;
      case ValueRule::Kind::None:
        values.emplace_back(std::nullopt);
        break;
    }
  }
  return values;
}

}  // namespace

struct FakeHsm::State {
  struct Session {
    net::WebSocket ws;
    // Numbered from 1, which leaves 0 for a request whose socket has no live session.
    std::size_t number = 0;
    std::map<std::string, std::uint16_t> topics;  // subscribed -> topic id
    // Topics whose snapshot was already built for this session; a topic missing here gets a
    // snapshot next, not a delta.
    std::unordered_set<std::string> snapshotted;
    std::uint32_t message = 0;
  };

  // Not owned; requests call into it, so it must outlive the socket callbacks.
  FakeFyers* fake = nullptr;
  // Guards the members down to `prices`; the streaming settings have their own mutex.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool reject_login = false;
  bool reject_mode = false;
  bool reject_subscriptions = false;
  std::optional<std::uint32_t> ack_interval;
  bool silent = false;
  // Called with `mu` held, so it must not call back into this fake's locking methods, which would
  // deadlock.
  std::function<std::optional<double>(std::string_view)> price_of;
  bool hold = false;
  std::vector<std::pair<net::WebSocket, std::string>> held;
  std::vector<HsmReceived> received;
  // Counts sessions ever accepted and does not fall when one ends, unlike the size of `live`.
  std::size_t sessions = 0;
  std::vector<Session> live;
  std::uint16_t next_topic_id = 1;
  // Keyed by topic alone, so sessions share one price and each record built for any of them moves
  // it on.
  std::unordered_map<std::string, std::int32_t> prices;
  // The streaming thread.
  std::mutex stream_mu;
  std::condition_variable stream_changed;
  double frames_per_second = 0;
  std::size_t per_frame = 100;
  bool ending = false;
  std::thread streamer;

  // The pointer is good only while the lock is held, since accepting or ending a session changes
  // the vector.
  Session* session_of(const net::WebSocket& ws) {
    for (auto& s : live) {
      if (s.ws.handle() == ws.handle()) return &s;
    }
    return nullptr;
  }

  // An answer to `ws`, kept back while answers are held (under the lock).
  void answer(const net::WebSocket& ws, std::string bytes,
              std::vector<std::pair<net::WebSocket, std::string>>& out) {
    // Silence wins over holding: an answer due now is discarded, not kept for later release.
    if (silent) return;
    if (hold) {
      held.emplace_back(ws, std::move(bytes));
      return;
    }
    out.emplace_back(ws, std::move(bytes));
  }

  // Reads one request and answers it (under the lock).
  void on_request(const net::WebSocket& ws, std::string bytes,
                  std::vector<std::pair<net::WebSocket, std::string>>& out) {
    Session* session = session_of(ws);
    HsmReceived r;
    r.session = session ? session->number : 0;
    r.bytes = bytes;
    // A frame too short to have a type keeps the default type and is still recorded.
    if (bytes.size() >= 3) r.type = static_cast<std::uint8_t>(bytes[2]);
    const auto fields = request_fields(bytes);
    const auto field = [&](std::uint8_t id) -> std::string {
      if (!fields) return {};
      const auto it = fields->find(id);
      return it == fields->end() ? std::string() : it->second;
    };
    const auto ok = [](bool rejected) { return std::string(rejected ? "E" : "K"); };
    switch (r.type) {
      case 1: {
        r.key = field(1);
        // A forced refusal decides first, so the key is then not checked at all.
        const bool accepted = !reject_login && fake->accepts_hsm_key(r.key);
        answer(ws, hsm::login_answer(ok(!accepted), ack_interval), out);
        break;
      }
      case 3: {
        const std::string v = field(1);
        // The four bytes form one big-endian number: 0x0001 and 0x0002 give 65538. Any other
        // length leaves `r.ack` as it was. This request gets no answer.
        if (v.size() == 4) {
          r.ack = (static_cast<std::uint32_t>(load16(v, 0)) << 16) | load16(v, 2);
        }
        break;
      }
      case 4:
      case 5: {
        r.topics = topic_list(field(1));
        // A refused request changes no subscription, though it is still answered and recorded.
        if (session && !reject_subscriptions) {
          for (const auto& topic : r.topics) {
            if (r.type == 4) {
              // The id is advanced even when the topic is already present and keeps its old one:
              // subscribing A, A, B from 1 gives A id 1 and B id 3.
              session->topics.try_emplace(topic, next_topic_id++);
            } else {
              session->topics.erase(topic);
              // Forgetting the snapshot makes a later subscription to the topic start with a full
              // one again.
              session->snapshotted.erase(topic);
            }
          }
        }
        answer(ws, hsm::control_frame(r.type, {{1, ok(reject_subscriptions)}}), out);
        break;
      }
      case 11:
        answer(ws, hsm::raw_frame(11, ""), out);
        break;
      case 12:
        answer(ws, hsm::control_frame(12, {{1, ok(reject_mode)}}), out);
        break;
      default:
        break;
    }
    // Other types are recorded without an answer. The entry is stored under the same lock and
    // before answers are sent, so a client that has its answer can already be found here.
    received.push_back(std::move(r));
  }

  // The next record of `topic` in `session`: a snapshot the first time, a delta after.
  // `at` prices it instead of `price_of`.
  std::string record(Session& session, const std::string& topic, std::uint16_t id,
                     std::optional<double> at = std::nullopt) {
    const std::int32_t start = topic.starts_with("if|") ? kIndexStart : kStockStart;
    // A topic's first record uses the start price unchanged; later ones add a step: 10000, 10005,
    // 10010. With two sessions, one push gives 10000 to the first and 10005 to the second.
    auto [it, fresh] = prices.try_emplace(topic, start);
    if (const auto priced = at ? at : price_of ? price_of(topic) : std::nullopt) {
      // Rounding, not truncating, keeps 123.45 at 12345 whatever its binary form. The result is
      // stored, so later steps continue from it.
      it->second = static_cast<std::int32_t>(std::lround(*priced * 100.0));
    } else if (!fresh) {
      it->second += kStep;
    }
    auto values = topic_values(topic, it->second);
    // insert reports whether the topic was new to this session, which both chooses the snapshot
    // and marks it as done.
    if (session.snapshotted.insert(topic).second) return hsm::snapshot_record(id, topic, values);
    return hsm::delta_record(id, values);
  }

  // One session's data frames of at most `limit` records, for all its topics or those of `only`
  // (under the lock); yields the records.
  std::size_t session_frames(Session& session, std::size_t limit,
                             const std::vector<std::string>* only,
                             std::vector<std::pair<net::WebSocket, std::string>>& out) {
    // `limit` must be at least 1, because a frame is flushed on reaching exactly that size. With
    // 250 topics and a limit of 100 the frames hold 100, 100 and 50 records.
    std::size_t records = 0;
    std::vector<std::string> frame;
    const auto flush = [&] {
      // Without this check the final flush would send an empty frame and use up a message number
      // whenever the last frame was exactly full.
      if (frame.empty()) return;
      out.emplace_back(session.ws, hsm::data_frame(++session.message, frame));
      frame.clear();
    };
    const auto add = [&](const std::string& topic, std::uint16_t id) {
      frame.push_back(record(session, topic, id));
      ++records;
      if (frame.size() == limit) flush();
    };
    if (only == nullptr) {
      for (const auto& [topic, id] : session.topics) add(topic, id);
    } else {
      for (const auto& topic : *only) {
        // Topics the session has not subscribed to are skipped; one listed twice gets two records.
        if (auto it = session.topics.find(topic); it != session.topics.end()) {
          add(topic, it->second);
        }
      }
    }
    flush();
    return records;
  }

  // Every live session's data frames (under the lock).
  std::size_t price_frames(std::size_t per_frame_limit, const std::vector<std::string>* only,
                           std::vector<std::pair<net::WebSocket, std::string>>& out) {
    // Returning before any record is built leaves prices, message numbers and snapshots as they
    // were, so pushes resume where they stopped.
    if (silent) return 0;
    std::size_t records = 0;
    for (auto& session : live) {
      records += session_frames(session, std::max<std::size_t>(per_frame_limit, 1), only, out);
    }
    return records;
  }

  // Every live session's frame of `quotes` (under the lock).
  std::size_t quote_frames(const std::vector<std::pair<std::string, double>>& quotes,
                           std::vector<std::pair<net::WebSocket, std::string>>& out) {
    if (silent) return 0;
    std::size_t records = 0;
    for (auto& session : live) {
      // All of a session's quotes go into one frame, whatever their number, in the order given.
      std::vector<std::string> frame;
      for (const auto& [topic, price] : quotes) {
        if (auto it = session.topics.find(topic); it != session.topics.end())
          frame.push_back(record(session, topic, it->second, price));
      }
      records += frame.size();
      if (!frame.empty()) out.emplace_back(session.ws, hsm::data_frame(++session.message, frame));
    }
    return records;
  }

  std::vector<net::WebSocket> sockets() const {
    std::vector<net::WebSocket> out;
    for (const auto& s : live) out.push_back(s.ws);
    return out;
  }
};

namespace {

void send_all(std::vector<std::pair<net::WebSocket, std::string>>& out) {
  // A failed send is ignored, so the counts the price and quote pushes return are of records
  // built, not delivered.
  for (auto& [ws, bytes] : out) (void)ws.try_send(net::Message::binary(std::move(bytes)));
  out.clear();
}

std::size_t to_every_session(FakeHsm::State& s, const net::Message& m) {
  std::vector<net::WebSocket> to;
  {
    std::lock_guard lk(s.mu);
    // Silence also stops raw frames, text, pings and closes, as they all pass through here.
    if (s.silent) return 0;
    to = s.sockets();
  }
  std::size_t n = 0;
  // Counts the sockets that accepted the message, and does so on copied handles after the lock is
  // released.
  for (const auto& ws : to) n += ws.try_send(m).has_value() ? 1 : 0;
  return n;
}

}  // namespace

FakeHsm::FakeHsm(FakeFyers& fake) : s_(std::make_shared<State>()), server_(&fake.server()) {
  s_->fake = &fake;
  // The callbacks share ownership of the state, so it stays valid for a socket event after this
  // object is gone.
  auto s = s_;
  FakeSocketScript script;
  script.on_accept = [s](const net::Request&, const net::WebSocket& ws) {
    {
      std::lock_guard lk(s->mu);
      State::Session session;
      session.ws = ws;
      session.number = ++s->sessions;
      s->live.push_back(std::move(session));
    }
    s->changed.notify_all();
  };
  script.on_end = [s](const net::WebSocket& ws) {
    std::lock_guard lk(s->mu);
    std::erase_if(s->live, [&](const auto& e) { return e.ws.handle() == ws.handle(); });
  };
  script.on_frame = [s](const net::WebSocket& ws, const net::Message& m) {
    // Text and control frames are neither recorded nor answered.
    if (m.kind != net::FrameKind::Binary) return;
    std::vector<std::pair<net::WebSocket, std::string>> out;
    {
      std::lock_guard lk(s->mu);
      s->on_request(ws, std::string(m.payload()), out);
    }
    // Waiters are woken once the lock is free, so they can test their condition at once.
    s->changed.notify_all();
    send_all(out);
  };
  server_->on_socket(std::string(kFakeHsmPath), std::move(script));
}

FakeHsm::~FakeHsm() {
  {
    std::lock_guard lk(s_->stream_mu);
    // Set under the mutex so the thread cannot miss it between testing its condition and going to
    // sleep. The join must finish before members go, because the thread calls `push_prices` on
    // this object.
    s_->ending = true;
  }
  s_->stream_changed.notify_all();
  if (s_->streamer.joinable()) s_->streamer.join();
}

std::string FakeHsm::url() const {
  return server_->ws_url(kFakeHsmPath);
}

void FakeHsm::reject_login(bool reject) {
  std::lock_guard lk(s_->mu);
  s_->reject_login = reject;
}
void FakeHsm::reject_mode(bool reject) {
  std::lock_guard lk(s_->mu);
  s_->reject_mode = reject;
}
void FakeHsm::reject_subscriptions(bool reject) {
  std::lock_guard lk(s_->mu);
  s_->reject_subscriptions = reject;
}
void FakeHsm::ack_interval(std::optional<std::uint32_t> interval) {
  std::lock_guard lk(s_->mu);
  // Read when a login is answered, so a change affects later logins only.
  s_->ack_interval = interval;
}
void FakeHsm::price_by(std::function<std::optional<double>(std::string_view topic)> price) {
  std::lock_guard lk(s_->mu);
  s_->price_of = std::move(price);
}

void FakeHsm::go_silent(bool silent) {
  std::lock_guard lk(s_->mu);
  // Requests are still recorded and subscriptions still updated while silent; only sending stops.
  s_->silent = silent;
}
void FakeHsm::hold_answers(bool hold) {
  std::vector<std::pair<net::WebSocket, std::string>> out;
  {
    std::lock_guard lk(s_->mu);
    s_->hold = hold;
    // Turning holding off releases what was kept, oldest first; swapping under the lock leaves no
    // answer behind or sent twice.
    if (!hold) out.swap(s_->held);
  }
  send_all(out);
}

void FakeHsm::release_answers(std::size_t n) {
  std::vector<std::pair<net::WebSocket, std::string>> out;
  {
    std::lock_guard lk(s_->mu);
    // A count above what is held releases everything. Holding itself stays on, so new answers keep
    // queueing.
    const auto end = s_->held.begin() + static_cast<std::ptrdiff_t>(std::min(n, s_->held.size()));
    std::move(s_->held.begin(), end, std::back_inserter(out));
    s_->held.erase(s_->held.begin(), end);
  }
  send_all(out);
}

std::vector<HsmReceived> FakeHsm::received() const {
  std::lock_guard lk(s_->mu);
  return s_->received;
}
std::vector<HsmReceived> FakeHsm::received(std::uint8_t type) const {
  std::lock_guard lk(s_->mu);
  std::vector<HsmReceived> out;
  for (const auto& r : s_->received) {
    if (r.type == type) out.push_back(r);
  }
  return out;
}
bool FakeHsm::wait_for_received(std::uint8_t type, std::size_t n,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  // Counts every such request since the fake was created, not since this call, and returns false
  // if the limit passes first.
  return s_->changed.wait_for(lk, limit, [&] {
    return static_cast<std::size_t>(std::count_if(s_->received.begin(), s_->received.end(),
                                                  [&](const auto& r) { return r.type == type; })) >=
           n;
  });
}
std::size_t FakeHsm::sessions() const {
  std::lock_guard lk(s_->mu);
  return s_->sessions;
}
bool FakeHsm::wait_for_sessions(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->sessions >= n; });
}
std::size_t FakeHsm::live_sessions() const {
  std::lock_guard lk(s_->mu);
  return s_->live.size();
}
std::set<std::string> FakeHsm::subscribed() const {
  std::lock_guard lk(s_->mu);
  std::set<std::string> out;
  // Reports the most recently accepted session still live, not the union over sessions.
  if (s_->live.empty()) return out;
  for (const auto& [topic, id] : s_->live.back().topics) out.insert(topic);
  return out;
}
bool FakeHsm::wait_for_subscribed(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(
      lk, limit, [&] { return !s_->live.empty() && s_->live.back().topics.size() >= n; });
}

std::size_t FakeHsm::push_prices(std::size_t per_frame) {
  std::vector<std::pair<net::WebSocket, std::string>> out;
  std::size_t records = 0;
  {
    // The lock covers building only; sending waits until the block ends.
    std::lock_guard lk(s_->mu);
    records = s_->price_frames(per_frame, nullptr, out);
  }
  send_all(out);
  return records;
}

std::string FakeHsm::prices_frame_of(const std::vector<std::string>& topics) {
  std::vector<std::pair<net::WebSocket, std::string>> out;
  std::lock_guard lk(s_->mu);
  // The frame is returned, not sent, yet it counts as sent: it moves prices, takes a message
  // number and marks snapshots. The limit passed below equals the number of topics, so everything
  // fits one frame.
  if (s_->live.empty() || s_->silent) return {};
  (void)s_->session_frames(s_->live.back(), std::max<std::size_t>(topics.size(), 1), &topics, out);
  return out.empty() ? std::string() : std::move(out.front().second);
}

std::size_t FakeHsm::push_prices_of(const std::vector<std::string>& topics) {
  std::vector<std::pair<net::WebSocket, std::string>> out;
  std::size_t records = 0;
  {
    std::lock_guard lk(s_->mu);
    records = s_->price_frames(topics.size(), &topics, out);
  }
  send_all(out);
  return records;
}

std::size_t FakeHsm::push_quotes(const std::vector<std::pair<std::string, double>>& quotes) {
  std::vector<std::pair<net::WebSocket, std::string>> out;
  std::size_t records = 0;
  {
    std::lock_guard lk(s_->mu);
    records = s_->quote_frames(quotes, out);
  }
  send_all(out);
  return records;
}

void FakeHsm::stream(double frames_per_second, std::size_t per_frame) {
  {
    std::lock_guard lk(s_->stream_mu);
    s_->frames_per_second = frames_per_second;
    s_->per_frame = per_frame;
  }
  s_->stream_changed.notify_all();
  // The thread is started once. A later call only changes the settings, and a rate of zero before
  // the first start creates no thread.
  if (s_->streamer.joinable() || frames_per_second <= 0) return;
  s_->streamer = std::thread([this, s = s_] {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lk(s->stream_mu);
    for (;;) {
      // At rate zero the thread sleeps here until a new rate or the destructor wakes it.
      s->stream_changed.wait(lk, [&] { return s->ending || s->frames_per_second > 0; });
      if (s->ending) return;
      // Each deadline builds on the last, so time spent pushing does not add up as drift; a rate
      // of 20 puts them 50 ms apart. One tick pushes all topics, so 250 topics at 100 per frame
      // make three frames per session.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(1.0 / s->frames_per_second));
      const std::size_t per_frame = s->per_frame;
      // Unlocked during the push so that settings can change meanwhile, and so this mutex is never
      // held while taking `mu`.
      lk.unlock();
      (void)push_prices(per_frame);
      lk.lock();
      // Only ending cuts this wait short; a changed rate is picked up on the next round.
      s->stream_changed.wait_until(lk, next, [&] { return s->ending; });
    }
  });
}

void FakeHsm::stop_stream() {
  std::lock_guard lk(s_->stream_mu);
  // A push already under way still completes; the thread then parks at its first wait and can be
  // restarted by `stream`.
  s_->frames_per_second = 0;
}

std::size_t FakeHsm::push_binary(const std::string& bytes) {
  // One copy of the frame, shared by every session's queue.
  net::Message m(net::FrameKind::Binary, {});
  m.shared = std::make_shared<const std::string>(bytes);
  return to_every_session(*s_, m);
}
std::size_t FakeHsm::push_text(const std::string& text) {
  return to_every_session(*s_, net::Message::text(text));
}
std::size_t FakeHsm::push_plan_limit() {
  return push_binary(hsm::control_frame(51, {{1, "E"}}));
}
std::size_t FakeHsm::push_malformed() {
  std::string frame = hsm::raw_frame(6, std::string(8, '\0'));
  frame[1] = static_cast<char>(frame[1] + 1);  // the length field one past the frame
  return push_binary(frame);
}
std::size_t FakeHsm::ping(const std::string& payload) {
  return to_every_session(*s_, net::Message::ping(payload));
}
std::size_t FakeHsm::close_sessions() {
  // 1000 is WebSocket's normal closure code. Sessions leave `live` when the server reports their
  // end, not here.
  return to_every_session(*s_, net::Message(net::FrameKind::Close, "", 1000));
}
void FakeHsm::drop() {
  // Goes to the server by path instead of through the session list, so it also works while silent.
  server_->drop_sockets(kFakeHsmPath);
}

}  // namespace testing::fakes::fyers
