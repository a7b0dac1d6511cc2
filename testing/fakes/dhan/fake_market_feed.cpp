/*
 * Plays a market-data feed on one WebSocket path of a FakeServer. The script given to the server
 * checks each handshake's query, keeps the list of live sessions and turns subscription messages
 * into a set of tokens per session; prices() then builds one binary message per session from its
 * set and a random price walk. The script's callbacks and the public methods share one State
 * behind a mutex, and the callbacks that change sessions or subscriptions wake the wait_for_
 * methods. Nothing here runs on a timer: prices and pings go out when their methods are called.
 */
#include "testing/fakes/dhan/fake_market_feed.h"

#include "foundation/src/net/url.h"
#include "testing/fakes/dhan/fake_quotes.h"
#include "testing/fakes/dhan/fake_scrip_master.h"
#include "testing/fakes/dhan/feed_frames.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string_view>

namespace testing::fakes::dhan {

namespace net = foundation::net;
using nlohmann::json;

namespace {

// The number becomes the top four bits of a feed token, so it has to stay below 16. There is no 6.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 8> kSegments{{
    {"IDX_I", 0},
    {"NSE_EQ", 1},
    {"NSE_FNO", 2},
    {"NSE_CURRENCY", 3},
    {"BSE_EQ", 4},
    {"MCX_COMM", 5},
    {"BSE_CURRENCY", 7},
    {"BSE_FNO", 8},
}};

std::optional<std::uint8_t> segment_number(std::string_view name) {
  for (const auto& [n, number] : kSegments) {
    if (n == name) return number;
  }
  return std::nullopt;
}

// The whole text has to be a number that fits 32 bits: "35000" gives 35000, while "", "-1", "12x"
// and "4294967296" give none.
std::optional<std::uint32_t> decimal(std::string_view text) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The token of one entry, none when the entry is not Dhan's shape.
std::optional<std::uint32_t> entry_token(const json& entry) {
  // The id must come as a string; a JSON number in its place makes the entry invalid.
  if (!entry.is_object() || !entry.contains("ExchangeSegment") || !entry.contains("SecurityId") ||
      !entry["ExchangeSegment"].is_string() || !entry["SecurityId"].is_string()) {
    return std::nullopt;
  }
  const auto segment = segment_number(entry["ExchangeSegment"].get<std::string>());
  const auto id = decimal(entry["SecurityId"].get<std::string>());
  if (!segment || !id || *id == 0) return std::nullopt;
  // Segment in the top four bits, id in the lower 28: NSE_FNO with "35000" gives (2 << 28) + 35000
  // = 536905912. priced_message() takes it apart again, which works for ids below 1 << 28.
  return (static_cast<std::uint32_t>(*segment) << 28) + *id;
}

// The generated scrip master's options by feed token.
std::map<std::uint32_t, FakeOptionRow> option_rows() {
  std::map<std::uint32_t, FakeOptionRow> rows;
  for (FakeOptionRow& row : fake_option_rows(generated_dhan_scrip_master_csv())) {
    const std::uint32_t segment = row.segment == "BSE_FNO" ? 8 : 2;
    // Computed before the row is moved into the map. If two rows share a token, emplace keeps the
    // first.
    const std::uint32_t token = (segment << 28) + row.security;
    rows.emplace(token, std::move(row));
  }
  return rows;
}

}  // namespace

// Held by shared_ptr from the feed and from each script callback. `mu` guards what changes after
// construction; the two functions are set before the script is registered and are called without
// the lock.
struct FakeMarketFeed::State {
  std::function<std::string()> token;
  std::function<std::string()> client_id;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  BadTokenAnswer bad_token = BadTokenAnswer::RefuseHandshake;
  // The HTTP status for every new handshake, 0 for no forced refusal.
  int refuse = 0;
  bool stall = false;
  bool silent = false;
  bool text_only = false;
  std::vector<std::string> queries;
  // Only grows, unlike `live`, which loses a session when it ends.
  std::size_t accepted = 0;
  std::vector<std::pair<net::WebSocket, std::set<std::uint32_t>>> live;
  std::vector<RecordedSubscription> subscriptions;
  std::vector<std::string> other_texts;
  // The price walk: index spots by security id, the last price of every other token.
  std::mt19937_64 random{20261219};
  std::map<std::uint32_t, double> spots;
  std::map<std::uint32_t, double> others;
  // Filled on the first pricing, so a feed that never sends prices does not generate the scrip
  // master.
  std::optional<std::map<std::uint32_t, FakeOptionRow>> options;

  // Wants exactly these four pairs in this order: version=2, token, clientId, authType=2. An empty
  // token is refused even when the expected one is empty too.
  bool query_valid(const net::Request& r) const {
    const auto pairs = net::parse_query(r.query().value_or(""));
    return pairs.size() == 4 && pairs[0] == std::pair<std::string, std::string>{"version", "2"} &&
           pairs[1].first == "token" && !pairs[1].second.empty() && pairs[1].second == token() &&
           pairs[2].first == "clientId" && pairs[2].second == client_id() &&
           pairs[3] == std::pair<std::string, std::string>{"authType", "2"};
  }

  std::vector<net::WebSocket> sessions() const {
    std::vector<net::WebSocket> out;
    for (const auto& [ws, tokens] : live) out.push_back(ws);
    return out;
  }

  // One random move with standard deviation `scale`, never below 0.05. The generator has a fixed
  // seed, so the same calls in the same order repeat the same walk.
  double step(double price, double scale) {
    std::normal_distribution<double> move(0.0, scale);
    return std::max(0.05, price + move(random));
  }

  // One message for `tokens` (under the lock).
  std::string priced_message(const std::set<std::uint32_t>& tokens, std::uint32_t now) {
    if (!options) options = option_rows();
    // Spots move once per message and before anything is priced, so an index and its options agree
    // within a message. A spot of 25000 moves with a deviation of 10. With two subscribed sessions
    // a round of prices() moves them twice.
    for (auto& [security, spot] : spots) spot = step(spot, spot * 0.0004);
    // A spot seen for the first time starts at its starting value and takes its first step in the
    // next message.
    auto spot_of = [&](std::uint32_t security) -> double {
      auto [it, fresh] = spots.try_emplace(security, fake_starting_spot(security));
      return it->second;
    };
    std::string out;
    for (const std::uint32_t token : tokens) {
      const std::uint8_t segment = static_cast<std::uint8_t>(token >> 28);
      const std::uint32_t id = token & ((1U << 28) - 1);
      // An index gets a short ticker packet; every other token gets a full packet with depth.
      if (segment == 0) {
        out += feed::ticker_packet({feed::kTickerCode, 0, static_cast<std::int32_t>(id),
                                    static_cast<float>(spot_of(id)), now});
        continue;
      }
      double price = 0.0;
      // An option keeps no price of its own: it follows from the underlying's spot, the strike and
      // the side, and changes as the spot does.
      if (auto row = options->find(token); row != options->end()) {
        price = fake_option_price(spot_of(row->second.underlying_security), row->second.strike,
                                  row->second.call);
      } else {
        // Any other token starts from 100 and walks by itself, with its first step already in its
        // first message.
        auto [it, fresh] = others.try_emplace(token, 100.0);
        it->second = step(it->second, 0.1);
        price = it->second;
      }
      feed::RawFull full;
      full.quote.segment = segment;
      full.quote.security_id = static_cast<std::int32_t>(id);
      full.quote.last_price = static_cast<float>(price);
      full.quote.last_quantity = 75;
      full.quote.last_trade_time = now;
      full.quote.average_price = static_cast<float>(price);
      // Drawn anew for each packet, from 1000 to 1999, so the volume can fall from one packet to
      // the next.
      full.quote.volume = 1000 + static_cast<std::uint32_t>(random() % 1000);
      full.quote.open = full.quote.close = full.quote.high = full.quote.low =
          static_cast<float>(price);
      full.oi = 50000 + static_cast<std::uint32_t>(random() % 5000);
      for (std::size_t level = 0; level < full.depth.size(); ++level) {
        // Each level lies 0.05 further out: at a price of 100 the first is 99.95 and 100.05, the
        // second 99.90 and 100.10. The lower side stops at 0.05.
        const float gap = 0.05F * static_cast<float>(level + 1);
        full.depth[level] = {75,
                             75,
                             1,
                             1,
                             std::max(0.05F, static_cast<float>(price) - gap),
                             static_cast<float>(price) + gap};
      }
      out += feed::full_packet(full);
    }
    return out;
  }
};

FakeMarketFeed::FakeMarketFeed(FakeServer& server, std::string path,
                               std::function<std::string()> token,
                               std::function<std::string()> client_id)
    : s_(std::make_shared<State>()), server_(&server), path_(std::move(path)) {
  s_->token = std::move(token);
  s_->client_id = std::move(client_id);
  // The callbacks capture this copy and not `this`, so the state stays valid for them even after
  // the feed object is gone.
  auto s = s_;
  FakeSocketScript script;
  script.refuse_body = "refused";
  script.stall_for = [s](const net::Request&) {
    std::lock_guard lk(s->mu);
    return s->stall;
  };
  // The query is recorded before any decision, so connect_queries() lists refused attempts as
  // well. A forced status wins over the 401 for a bad query, and 0 lets the handshake go on.
  script.refuse_for = [s](const net::Request& r) {
    const bool valid = s->query_valid(r);
    std::lock_guard lk(s->mu);
    s->queries.emplace_back(r.query().value_or(""));
    if (s->refuse > 0) return s->refuse;
    return !valid && s->bad_token == BadTokenAnswer::RefuseHandshake ? 401 : 0;
  };
  script.on_accept = [s](const net::Request& r, const net::WebSocket& ws) {
    // Reached with a bad query when the handshake is not set to refuse it. The session gets a
    // disconnect packet and then the close, in that order because no data may follow a close
    // frame, and it is never counted or listed as live.
    if (!s->query_valid(r)) {
      (void)ws.try_send(net::Message::binary(feed::disconnect_packet(805)));
      (void)ws.try_send(net::Message(net::FrameKind::Close, "", 1000));
      return;
    }
    {
      std::lock_guard lk(s->mu);
      ++s->accepted;
      s->live.emplace_back(ws, std::set<std::uint32_t>{});
    }
    s->changed.notify_all();
  };
  script.on_end = [s](const net::WebSocket& ws) {
    {
      std::lock_guard lk(s->mu);
      // Sessions are matched by handle. One turned away in on_accept is not in the list, and
      // nothing is removed for it.
      std::erase_if(s->live, [&](auto& e) { return e.first.handle() == ws.handle(); });
    }
    s->changed.notify_all();
  };
  script.on_frame = [s](const net::WebSocket& ws, const net::Message& m) {
    if (m.kind != net::FrameKind::Text) return;
    {
      std::lock_guard lk(s->mu);
      auto me = std::find_if(s->live.begin(), s->live.end(),
                             [&](auto& e) { return e.first.handle() == ws.handle(); });
      // Parsing without exceptions: text that is not JSON gives a value that is no object, and so
      // ends up in other_texts.
      const json doc = json::parse(m.data, nullptr, false);
      const bool shaped = doc.is_object() && doc.contains("RequestCode") &&
                          doc["RequestCode"].is_number_unsigned() &&
                          doc.contains("InstrumentList") && doc["InstrumentList"].is_array();
      if (me == s->live.end() || !shaped) {
        s->other_texts.push_back(m.data);
      } else {
        RecordedSubscription rec;
        rec.request_code = doc["RequestCode"].get<std::uint32_t>();
        rec.message = doc;
        // An invalid entry is skipped and the others still count. The whole message is kept beside
        // them, so a test can see what was left out.
        for (const auto& entry : doc["InstrumentList"]) {
          if (auto token = entry_token(entry)) rec.tokens.push_back(*token);
        }
        // Code 21 adds to the session's set and 22 removes from it; any other code is recorded
        // without changing the set. Repeated tokens have no further effect on it.
        for (const auto token : rec.tokens) {
          if (rec.request_code == 21) me->second.insert(token);
          if (rec.request_code == 22) me->second.erase(token);
        }
        s->subscriptions.push_back(std::move(rec));
      }
    }
    s->changed.notify_all();
  };
  // Registered last, when the state the callbacks read is complete.
  server.on_socket(path_, std::move(script));
}

FakeMarketFeed::~FakeMarketFeed() = default;

// Without the final slash, so a path of "/" gives just the scheme, host and port.
std::string FakeMarketFeed::url() const {
  std::string url = server_->ws_url(path_);
  if (url.ends_with('/')) url.pop_back();
  return url;
}

// This and the next two settings act on later handshakes and leave open sessions alone.
void FakeMarketFeed::set_bad_token_answer(BadTokenAnswer answer) {
  std::lock_guard lk(s_->mu);
  s_->bad_token = answer;
}
void FakeMarketFeed::refuse_upgrade(int status) {
  std::lock_guard lk(s_->mu);
  s_->refuse = status;
}
void FakeMarketFeed::stall_handshake(bool stall) {
  std::lock_guard lk(s_->mu);
  s_->stall = stall;
}
// Holds back pings and prices; the push methods still send.
void FakeMarketFeed::set_silent(bool silent) {
  std::lock_guard lk(s_->mu);
  s_->silent = silent;
}
void FakeMarketFeed::set_text_only(bool text_only) {
  std::lock_guard lk(s_->mu);
  s_->text_only = text_only;
}

std::vector<std::string> FakeMarketFeed::connect_queries() const {
  std::lock_guard lk(s_->mu);
  return s_->queries;
}
std::size_t FakeMarketFeed::sessions() const {
  std::lock_guard lk(s_->mu);
  return s_->accepted;
}
std::size_t FakeMarketFeed::live_sessions() const {
  std::lock_guard lk(s_->mu);
  return s_->live.size();
}
// Sessions accepted before the call count too, so a test may connect first and wait afterwards.
// False means the limit passed.
bool FakeMarketFeed::wait_for_sessions(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->accepted >= n; });
}
std::vector<RecordedSubscription> FakeMarketFeed::subscriptions() const {
  std::lock_guard lk(s_->mu);
  return s_->subscriptions;
}
bool FakeMarketFeed::wait_for_subscriptions(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->subscriptions.size() >= n; });
}
std::vector<std::string> FakeMarketFeed::other_texts() const {
  std::lock_guard lk(s_->mu);
  return s_->other_texts;
}
std::vector<std::set<std::uint32_t>> FakeMarketFeed::subscribed() const {
  std::lock_guard lk(s_->mu);
  std::vector<std::set<std::uint32_t>> out;
  for (const auto& [ws, tokens] : s_->live) out.push_back(tokens);
  return out;
}
// Satisfied when one single session holds `n` tokens; the sets of several sessions are not added
// up.
bool FakeMarketFeed::wait_for_subscribed(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] {
    return std::any_of(s_->live.begin(), s_->live.end(),
                       [&](const auto& e) { return e.second.size() >= n; });
  });
}

namespace {

// `m` to every session of `to`; yields how many took it.
std::size_t send_all(const std::vector<net::WebSocket>& to, const net::Message& m) {
  std::size_t n = 0;
  for (const auto& ws : to) n += ws.try_send(m).has_value() ? 1 : 0;
  return n;
}

}  // namespace

// Copies the sessions under the lock so the caller can send after it is released, as the callbacks
// need the same lock. A heartbeat goes to nobody in silent or text-only mode.
std::vector<net::WebSocket> FakeMarketFeed::live(bool heartbeat) const {
  std::lock_guard lk(s_->mu);
  if (heartbeat && (s_->silent || s_->text_only)) return {};
  return s_->sessions();
}

std::size_t FakeMarketFeed::push_binary(const std::string& bytes) {
  return send_all(live(false), net::Message::binary(bytes));
}

std::size_t FakeMarketFeed::push_text(const std::string& text) {
  return send_all(live(false), net::Message::text(text));
}

std::size_t FakeMarketFeed::ping() {
  return send_all(live(true), net::Message::ping("dhan"));
}

std::size_t FakeMarketFeed::push_undecodable() {
  return push_binary(feed::blank_packet(99, 16, 2, 35000));
}

// Only sends the close frame. A session leaves the live list when its on_end runs, so
// live_sessions() may still count it right after this call.
std::size_t FakeMarketFeed::close_sessions() {
  return send_all(live(false), net::Message(net::FrameKind::Close, "", 1000));
}

void FakeMarketFeed::drop() {
  server_->drop_sockets(path_);
}

// Reads without moving or creating anything: an index not priced yet reports its starting value.
double FakeMarketFeed::spot(std::uint32_t index_security) const {
  std::lock_guard lk(s_->mu);
  const auto it = s_->spots.find(index_security);
  return it != s_->spots.end() ? it->second : fake_starting_spot(index_security);
}

std::size_t FakeMarketFeed::prices() {
  std::vector<std::pair<net::WebSocket, net::Message>> out;
  {
    std::lock_guard lk(s_->mu);
    if (s_->silent) return 0;
    const auto now =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    for (const auto& [ws, tokens] : s_->live) {
      // A session without subscriptions gets no message and is not in the returned count.
      if (tokens.empty()) continue;
      // Built in text-only mode too, so the price walk goes on while the prices are withheld.
      std::string message = s_->priced_message(tokens, now);
      // Text only: a frame that is not market data where the prices would be.
      out.emplace_back(ws, s_->text_only ? net::Message::text(R"({"type":"status"})")
                                         : net::Message::binary(std::move(message)));
    }
  }
  // Sent after the lock is released; a session that ended meanwhile just fails its send and is not
  // counted.
  std::size_t n = 0;
  for (auto& [ws, m] : out) n += ws.try_send(std::move(m)).has_value() ? 1 : 0;
  return n;
}

}  // namespace testing::fakes::dhan
