/*
 * Answers Kite's HTTP routes from fixture data and from orders kept in memory. Routes are
 * registered through `serve`, whose responder notes the arrival, looks for a scripted fault,
 * checks the token where the route needs one and then runs the handler. A placed or added order
 * gets routes of its own; each later change edits its record, appends to its history and is then
 * told to the order listener. `State` is shared by the server's threads, the delayed cancellations
 * and the test, under one mutex that is not recursive, so helpers that lock it must be called
 * without it.
 */
#include "testing/fakes/kite/fake_kite.h"

#include "testing/fakes/fills.h"

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/url.h"
#include "foundation/src/time/time.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#ifndef HZ_KITE_FIXTURES_DIR
#error "HZ_KITE_FIXTURES_DIR must name testing/fakes/kite/fixtures"
#endif

namespace testing::fakes::kite {

namespace net = foundation::net;
using ojson = nlohmann::ordered_json;

// --- faults

KiteFault KiteFault::token_exception(std::string message) {
  return envelope(403, "TokenException", std::move(message));
}
KiteFault KiteFault::too_many_requests() {
  return envelope(429, "NetworkException", "Too many requests");
}
KiteFault KiteFault::server_error(int status, std::string error_type, std::string message) {
  return envelope(status, std::move(error_type), std::move(message));
}
KiteFault KiteFault::envelope(int status, std::string error_type, std::string message) {
  KiteFault f;
  f.kind = Kind::Envelope;
  f.status = status;
  f.error_type = std::move(error_type);
  f.message = std::move(message);
  return f;
}
KiteFault KiteFault::html(int status) {
  KiteFault f;
  f.kind = Kind::Html;
  f.status = status;
  return f;
}
KiteFault KiteFault::hang() {
  KiteFault f;
  f.kind = Kind::Hang;
  return f;
}
KiteFault KiteFault::slow_body(std::chrono::milliseconds interval, std::size_t chunk_bytes) {
  KiteFault f;
  f.kind = Kind::SlowBody;
  f.interval = interval;
  // Zero is raised to 1, so a chunk holds at least one byte.
  f.chunk_bytes = chunk_bytes == 0 ? 1 : chunk_bytes;
  // With `after_effect` the responder in `serve` runs the handler before the fault is applied, so
  // an order behind a slow reply is placed all the same.
  f.after_effect = true;
  return f;
}
KiteFault KiteFault::drop() {
  KiteFault f;
  f.kind = Kind::Drop;
  return f;
}
KiteFault KiteFault::drop_mid_body() {
  KiteFault f;
  f.kind = Kind::DropMidBody;
  // The handler has done its work by the time the body is cut, so the client sees a failed request
  // whose order nevertheless exists.
  f.after_effect = true;
  return f;
}
KiteFault KiteFault::delayed(std::chrono::milliseconds pause) {
  KiteFault f;
  f.kind = Kind::Delay;
  f.interval = pause;
  f.after_effect = true;
  return f;
}
// Changes nothing in the reply but uses up a turn in the script: `fail_next` with `pass()` and
// then with `server_error(...)` on the same route leaves the first request alone and fails the
// second.
KiteFault KiteFault::pass() {
  KiteFault f;
  f.kind = Kind::Pass;
  f.after_effect = true;
  return f;
}

KiteFault KiteFault::custom(FakeReply reply) {
  KiteFault f;
  f.kind = Kind::Reply;
  f.reply = std::move(reply);
  return f;
}

// The three parts are joined in this order with no separator; a different order gives another
// digest and the session route refuses it.
std::string kite_checksum(std::string_view api_key, std::string_view request_token,
                          std::string_view api_secret) {
  std::string text;
  text.append(api_key).append(request_token).append(api_secret);
  return foundation::crypto::sha256_hex(text);
}

namespace {

// A missing fixture ends the process with its path on stderr, so the constructor never goes on
// with half its data.
std::string read_fixture(std::string_view name) {
  const std::string path = std::string(HZ_KITE_FIXTURES_DIR) + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fake kite: missing fixture %s\n", path.c_str());
    std::abort();
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The ordered parser keeps the keys in the fixture's order, and the replies written from it keep
// that order too.
ojson parse_fixture(std::string_view name) {
  auto v = foundation::json::parse_ordered(read_fixture(name));
  if (!v) {
    std::fprintf(stderr, "fake kite: fixture %s is not JSON\n", std::string(name).c_str());
    std::abort();
  }
  return std::move(*v);
}

// Text that does not parse becomes a JSON null, so a setter given bad text makes its route answer
// `"data": null` and reports no error itself.
ojson parse_or_null(std::string_view text) {
  auto v = foundation::json::parse_ordered(text);
  return v ? std::move(*v) : ojson();
}

std::string random_token(std::size_t n) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto bytes = foundation::crypto::random_bytes(n);
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A byte picks a letter by its remainder modulo 62: 200 gives 14, the letter 'o'. When no
    // random bytes are to be had, the index stands in and the text begins "abc".
    const auto b = bytes ? static_cast<unsigned char>((*bytes)[i]) : static_cast<unsigned char>(i);
    out.push_back(kAlphabet[b % kAlphabet.size()]);
  }
  return out;
}

// "YYYY-MM-DD HH:MM:SS" in Indian time, as Kite writes its order times.
std::string kite_time_now() {
  // 19800 seconds are 5 h 30 min. Shifting the clock and then breaking it down as UTC gives Indian
  // wall time whatever the host's time zone: 18:30:00 UTC becomes 00:00:00 of the next day.
  const std::time_t t = std::time(nullptr) + 19800;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// `data` may be any JSON value: the handlers pass objects, lists and, when a session is ended, a
// bare `true`.
FakeReply envelope_reply(int status, const ojson& data) {
  ojson body = ojson::object();
  body["status"] = "success";
  body["data"] = data;
  return FakeReply::json(foundation::json::write(body), status);
}

// Handlers and scripted envelope faults both build their errors here, so a client cannot tell a
// scripted refusal from a real one by its shape.
FakeReply error_reply(int status, std::string_view error_type, std::string_view message) {
  ojson body = ojson::object();
  body["status"] = "error";
  body["message"] = message;
  body["data"] = nullptr;
  body["error_type"] = error_type;
  return FakeReply::json(foundation::json::write(body), status);
}

// The body is deliberately not the JSON envelope, so a client that parses every reply as JSON
// meets one it cannot parse.
FakeReply html_page(int status) {
  const std::string code = std::to_string(status);
  return FakeReply::html("<html><head><title>" + code + " " +
                             std::string(net::reason_phrase(status)) +
                             "</title></head><body><center><h1>" + code + " " +
                             std::string(net::reason_phrase(status)) +
                             "</h1></center><hr><center>openresty</center></body></html>",
                         status);
}

// The first pair with the key wins when it is repeated. A missing key gives nullopt, while a key
// with an empty value gives an empty string; callers that need a value test for both.
std::optional<std::string> form_value(const net::QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The last entry of `history` equals `record`: each change edits the record and then appends a
// copy of it, and the late filling in of the instrument token writes to both.
struct Order {
  std::string variety;
  ojson record;                // the current state
  std::vector<ojson> history;  // every state, oldest first
};

struct FaultRule {
  std::string method;
  std::string path;  // exact, or a prefix ending in '*'
  KiteFault fault;
  int remaining = 1;  // < 0: always
};

bool path_matches(std::string_view rule, std::string_view path) {
  if (!rule.empty() && rule.back() == '*') return path.starts_with(rule.substr(0, rule.size() - 1));
  return rule == path;
}

}  // namespace

// --- state

struct FakeKite::State {
  FakeKiteOptions options;
  // Not owned: `FakeKite` holds the server and destroys it before the state. The pointer is there
  // for `serve` to register routes, also from within a running handler when an order is placed.
  FakeServer* server = nullptr;

  // Guards the fields that change after construction. `take_fault`, `authorised`,
  // `new_access_token`, `instrument_token_of`, `change_order`, `data_reply` and `notify_order`
  // lock it themselves, so calling one of them with it held would deadlock.
  mutable std::mutex mu;
  std::string user_id;
  std::string user_name;
  // The value is the time of issue, from which the session route counts the token's five minutes.
  std::map<std::string, std::chrono::steady_clock::time_point> request_tokens;  // unused ones
  std::vector<std::string> issued_request_tokens;
  std::map<std::string, bool> access_tokens;  // token -> live
  // Shared with the replies that send it, so that a request does not copy a large list.
  std::shared_ptr<const std::string> instruments_csv = std::make_shared<const std::string>();
  ojson positions;
  ojson margins;
  ojson quotes;
  ojson holdings;
  ojson trades;
  ojson order_margins;
  ojson basket_margins;
  ojson session_template;
  ojson profile_template;
  ojson order_template;
  std::map<std::string, std::string> candles;  // path -> data JSON text
  std::map<std::string, Order> orders;
  // The map above sorts by id text, so the lists are built from this one. Each id here must also
  // be a key of `orders`, since the lists look it up with `at`, which throws otherwise.
  std::vector<std::string> order_ids;  // placement order
  // Answer positions computed from the orders' fills instead of `positions`.
  bool positions_from_fills = false;
  // Answer /trades with the fills' trades instead of `trades`.
  bool trades_from_fills = false;
  // Filled by `set_order_status` whether or not trades are derived from fills, so switching that
  // on later also shows the earlier ones.
  std::vector<ojson> fill_trades;
  std::uint64_t next_trade = 50000001ULL;
  std::function<std::optional<double>(std::uint32_t)> price_source;
  std::function<void(const std::string&)> order_listener;
  std::uint64_t next_order = 250101000000001ULL;
  std::deque<FaultRule> faults;
  struct Arrival {
    std::string method;
    std::string path;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Arrival> arrivals;  // requests to a route, in arrival order
  std::chrono::milliseconds cancel_delay{0};
  // Only appended to: a waiting confirmation remembers its entry by index, which stays right when
  // the vector grows and moves its elements.
  std::vector<FakeCancellation> cancellations;
  // Cancellations waiting for their confirmation, each on a thread of its own; the fake's end
  // wakes them (`stopping`) and they end without taking effect.
  std::vector<std::thread> confirmations;
  std::condition_variable confirm_wake;
  bool stopping = false;

  // The oldest matching rule wins and spends one of its uses. A rule for two uses goes from 2 to 1
  // on the first request and is erased on the second. A negative count is never lowered, so such a
  // rule hides later ones for the same requests until `clear_faults`.
  std::optional<KiteFault> take_fault(std::string_view method, std::string_view path) {
    std::lock_guard lk(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if ((it->method == "*" || it->method == method) && path_matches(it->path, path)) {
        // Copied out first, because the next line may erase the rule it comes from.
        KiteFault f = it->fault;
        if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
        return f;
      }
    }
    return std::nullopt;
  }

  // Kite's check of the Authorization field; the token when it is live.
  std::optional<std::string> authorised(const net::Request& req) const {
    const auto field = req.headers.get("authorization");
    if (!field || !field->starts_with("token ")) return std::nullopt;
    const std::string_view creds = field->substr(6);
    const auto colon = creds.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // The API key is read without the lock; it is set in the constructor and not changed
    // afterwards, unlike `redirect_url` in the same options.
    if (creds.substr(0, colon) != options.api_key) return std::nullopt;
    const std::string token(creds.substr(colon + 1));
    std::lock_guard lk(mu);
    const auto it = access_tokens.find(token);
    // A revoked token stays in the map as false, so unknown and revoked tokens are refused alike.
    if (it == access_tokens.end() || !it->second) return std::nullopt;
    return token;
  }

  std::string new_access_token() {
    std::string token = random_token(32);
    std::lock_guard lk(mu);
    access_tokens[token] = true;
    return token;
  }

  // Searches the instrument list line by line: column 0 is the token, 2 the trading symbol and 11
  // the exchange, with cells split at every comma. Gives 0 when no line matches. The text is
  // copied under the lock and scanned after its release, so a long list does not hold up other
  // requests.
  std::uint32_t instrument_token_of(std::string_view exchange, std::string_view symbol) const {
    std::unique_lock lk(mu);
    std::istringstream lines(*instruments_csv);
    lk.unlock();
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::vector<std::string> cols;
      std::string col;
      std::istringstream cells(line);
      while (std::getline(cells, col, ',')) cols.push_back(col);
      if (cols.size() >= 12 && cols[2] == symbol && cols[11] == exchange) {
        return static_cast<std::uint32_t>(std::strtoul(cols[0].c_str(), nullptr, 10));
      }
    }
    return 0;
  }
};

namespace {

using Handler = std::function<FakeReply(FakeKite::State&, const net::Request&)>;

// `normal` is the handler's reply for faults with `after_effect` and an empty one for the rest.
// The slow, cut and delayed kinds only add their timing or limit to it; the others, `Pass` apart,
// replace it.
FakeReply apply_fault(const KiteFault& fault, FakeReply normal) {
  switch (fault.kind) {
    case KiteFault::Kind::Envelope:
      return error_reply(fault.status, fault.error_type, fault.message);
    case KiteFault::Kind::Html:
      return html_page(fault.status);
    case KiteFault::Kind::Hang: {
      FakeReply r;
      r.stall = true;
      return r;
    }
    case KiteFault::Kind::SlowBody:
      normal.chunk_bytes = fault.chunk_bytes;
      normal.chunk_interval = fault.interval;
      return normal;
    case KiteFault::Kind::Drop: {
      FakeReply r;
      r.drop = true;
      return r;
    }
    case KiteFault::Kind::DropMidBody:
      // Half of the actual body, so a 100-byte reply ends after 50 bytes.
      normal.drop_after_bytes = normal.body_size() / 2;
      return normal;
    case KiteFault::Kind::Reply:
      return fault.reply;
    case KiteFault::Kind::Pass:
      return normal;
    case KiteFault::Kind::Delay:
      normal.delay = fault.interval;
      return normal;
  }
  return normal;
}

FakeReply token_error() {
  return error_reply(403, "TokenException", "Incorrect `api_key` or `access_token`.");
}

// Registers METHOD PATH with the fault script around `handler`; `auth` requires a live token.
void serve(const std::shared_ptr<FakeKite::State>& s, std::string method, std::string path,
           bool auth, Handler handler) {
  // The responder holds the state weakly, so the server's routes do not prolong its life; a
  // request that finds it gone is answered 503.
  std::weak_ptr<FakeKite::State> weak = s;
  s->server->on(method, path, [weak, method, path, auth, handler](const net::Request& req) {
    // Taken before the lock, so that waiting for the mutex does not shift the recorded time.
    const auto arrived = std::chrono::steady_clock::now();
    auto s = weak.lock();
    if (!s) return FakeReply::status_only(503);
    {
      std::lock_guard lk(s->mu);
      s->arrivals.push_back({method, path, arrived});
    }
    auto fault = s->take_fault(method, path);
    // Such a fault answers before the token check and the handler, so the request changes no order
    // or session and a bad token goes unnoticed.
    if (fault && !fault->after_effect) return apply_fault(*fault, {});
    // For a fault with `after_effect`, the normal reply may itself be the token error, which is
    // then slowed, cut or delayed like any other.
    FakeReply normal = auth && !s->authorised(req) ? token_error() : handler(*s, req);
    if (fault) return apply_fault(*fault, std::move(normal));
    return normal;
  });
}

// The pointer to member lets one function answer for each stored data value. The value is written
// out as text while the lock is held, so a setter cannot change it halfway.
FakeReply data_reply(const FakeKite::State& s, ojson FakeKite::State::*member) {
  std::lock_guard lk(s.mu);
  return envelope_reply(200, s.*member);
}

// Declared early because `place_order` registers the new order's routes, while the handlers behind
// those routes are defined further down.
void serve_order_paths(const std::shared_ptr<FakeKite::State>& s, const std::string& variety,
                       const std::string& id);

// Tells the order listener, if any, the order's current record; takes the state's lock itself.
void notify_order(FakeKite::State& s, const std::string& id) {
  // The listener and the record are copied under the lock and the call is made after its release,
  // so the listener may call back into the fake, for instance `order_record`, without deadlock.
  std::function<void(const std::string&)> listener;
  std::string record;
  {
    std::lock_guard lk(s.mu);
    const auto it = s.orders.find(id);
    if (!s.order_listener || it == s.orders.end()) return;
    listener = s.order_listener;
    record = foundation::json::write(it->second.record);
  }
  listener(record);
}

// Kite's net and day positions as its orders' fills make them (today's trades only, multiplier
// 1), one row per exchange, trading symbol and product in order of the first fill. The caller
// holds the state's lock.
ojson positions_of_fills(const FakeKite::State& s) {
  struct Sums : FillSums {
    std::uint32_t token = 0;
  };
  std::vector<std::tuple<std::string, std::string, std::string>> keys;
  std::map<std::tuple<std::string, std::string, std::string>, Sums> sums;
  for (const auto& id : s.order_ids) {
    const ojson& o = s.orders.at(id).record;
    // Orders without a fill make no row. The default also covers records given to `add_order`
    // without this key.
    const auto filled = o.value("filled_quantity", std::int64_t{0});
    if (filled <= 0) continue;
    auto key =
        std::make_tuple(o.value("exchange", std::string()), o.value("tradingsymbol", std::string()),
                        o.value("product", std::string()));
    // `keys` keeps the order of first appearance, which the sorted map would lose. The test must
    // come before `sums[key]`, which creates the entry.
    if (!sums.contains(key)) keys.push_back(key);
    Sums& sum = sums[key];
    sum.token = o.value("instrument_token", std::uint32_t{0});
    // An order counts as one fill of its whole filled quantity at its average price, however many
    // steps it was filled in.
    sum.add(o.value("transaction_type", std::string()) == "BUY", filled,
            o.value("average_price", 0.0));
  }
  ojson rows = ojson::array();
  for (const auto& key : keys) {
    const Sums& sum = sums.at(key);
    const std::int64_t net = sum.net();
    const double buy_price = sum.buy_price();
    const double sell_price = sum.sell_price();
    ojson r = ojson::object();
    r["tradingsymbol"] = std::get<1>(key);
    r["exchange"] = std::get<0>(key);
    r["instrument_token"] = sum.token;
    r["product"] = std::get<2>(key);
    r["quantity"] = net;
    r["overnight_quantity"] = 0;
    r["multiplier"] = 1;
    // A long position shows its average buy price, a short one its average sell price and a closed
    // one 0.
    r["average_price"] = net > 0 ? buy_price : net < 0 ? sell_price : 0.0;
    r["close_price"] = 0;
    const auto marked = s.price_source ? s.price_source(sum.token) : std::nullopt;
    // Without a price from the source, the last price falls back on the position's own: the buy
    // price when long, else the sell price.
    r["last_price"] = marked ? *marked : net > 0 ? buy_price : sell_price;
    // Cash received less cash paid: 5000 bought and 2200 sold give -2800.
    r["value"] = sum.sell_value - sum.buy_value;
    if (marked) {
      // Kite's figures for a position opened today: what was paid and received, with what is
      // held valued at the last price; the closed part at its two average prices.
      const double pnl = sum.pnl(*marked);
      const double realised = sum.realised();
      r["pnl"] = pnl;
      r["m2m"] = pnl;
      r["unrealised"] = pnl - realised;
      r["realised"] = realised;
    } else {
      // With no price to value the holding, the profit figures are all 0, the realised one
      // included.
      r["pnl"] = 0;
      r["m2m"] = 0;
      r["unrealised"] = 0;
      r["realised"] = 0;
    }
    r["buy_quantity"] = sum.buy;
    r["buy_price"] = buy_price;
    r["buy_value"] = sum.buy_value;
    r["sell_quantity"] = sum.sell;
    r["sell_price"] = sell_price;
    r["sell_value"] = sum.sell_value;
    // The day's figures repeat the totals, since nothing is carried overnight here; for the same
    // reason `net` and `day` get the same rows below.
    r["day_buy_quantity"] = sum.buy;
    r["day_buy_price"] = buy_price;
    r["day_buy_value"] = sum.buy_value;
    r["day_sell_quantity"] = sum.sell;
    r["day_sell_price"] = sell_price;
    r["day_sell_value"] = sum.sell_value;
    rows.push_back(std::move(r));
  }
  ojson data = ojson::object();
  data["net"] = rows;
  data["day"] = rows;
  return data;
}

// Checks the form, stores the order as OPEN with nothing filled, then adds its token and routes,
// tells the listener and answers the id. Fills come only later, through `set_order_status`. The
// loop over the required fields is what allows the later code to dereference `form_value` for them
// without a test.
FakeReply place_order(const std::shared_ptr<FakeKite::State>& s, const std::string& variety,
                      const net::Request& req) {
  const auto form = net::parse_query(req.body);
  for (std::string_view field : {"exchange", "tradingsymbol", "transaction_type", "order_type",
                                 "quantity", "product", "validity"}) {
    const auto v = form_value(form, field);
    if (!v || v->empty()) {
      return error_reply(400, "InputException",
                         "Missing or empty field `" + std::string(field) + "`.");
    }
  }
  const auto quantity = std::strtoll(form_value(form, "quantity")->c_str(), nullptr, 10);
  // Text that does not start with a number reads as 0 and is refused here too.
  if (quantity <= 0) return error_reply(400, "InputException", "Invalid `quantity`.");
  auto number = [&](std::string_view key) {
    const auto v = form_value(form, key);
    return v ? std::strtod(v->c_str(), nullptr) : 0.0;
  };
  std::string id;
  {
    std::lock_guard lk(s->mu);
    id = std::to_string(s->next_order++);
    // Starting from the fixture's order keeps the keys not set below, so the record has the full
    // shape of a Kite order.
    ojson o = s->order_template;
    const std::string now = kite_time_now();
    o["placed_by"] = s->user_id;
    o["order_id"] = id;
    o["exchange_order_id"] = nullptr;
    o["parent_order_id"] = nullptr;
    o["status"] = "OPEN";
    o["status_message"] = nullptr;
    o["status_message_raw"] = nullptr;
    o["order_timestamp"] = now;
    o["exchange_update_timestamp"] = now;
    o["exchange_timestamp"] = now;
    o["variety"] = variety;
    o["modified"] = false;
    o["exchange"] = *form_value(form, "exchange");
    o["tradingsymbol"] = *form_value(form, "tradingsymbol");
    o["instrument_token"] = 0;
    o["order_type"] = *form_value(form, "order_type");
    o["transaction_type"] = *form_value(form, "transaction_type");
    o["validity"] = *form_value(form, "validity");
    o["product"] = *form_value(form, "product");
    o["quantity"] = quantity;
    o["disclosed_quantity"] = static_cast<std::int64_t>(number("disclosed_quantity"));
    o["price"] = number("price");
    o["trigger_price"] = number("trigger_price");
    o["average_price"] = 0.0;
    o["filled_quantity"] = 0;
    o["pending_quantity"] = quantity;
    o["cancelled_quantity"] = 0;
    o["market_protection"] = number("market_protection");
    o["meta"] = ojson::object();
    o["tag"] = form_value(form, "tag") ? ojson(*form_value(form, "tag")) : ojson();
    o["guid"] = random_token(12);
    // The history begins with the order as placed.
    Order order{variety, o, {o}};
    s->orders.emplace(id, std::move(order));
    s->order_ids.push_back(id);
  }
  {
    // The lookup takes the lock itself, so the block above has to end first. The order shows token
    // 0 until the result is written, to the record and to its history entry alike.
    const auto token =
        s->instrument_token_of(*form_value(form, "exchange"), *form_value(form, "tradingsymbol"));
    std::lock_guard lk(s->mu);
    auto& order = s->orders.at(id);
    order.record["instrument_token"] = token;
    order.history.back()["instrument_token"] = token;
  }
  // The routes exist before the listener or the client learns the id, so a cancel sent at once
  // finds its route. This runs inside a responder, so the server has to accept new routes while it
  // is serving.
  serve_order_paths(s, variety, id);
  notify_order(*s, id);
  ojson data = ojson::object();
  data["order_id"] = id;
  return envelope_reply(200, data);
}

// Serves both the PUT and the DELETE of an order. It locks the state itself and does not tell the
// listener; the caller does that after a 200, once the lock is free. An order that is not OPEN is
// refused and left unchanged.
FakeReply change_order(FakeKite::State& s, const std::string& id, const net::Request& req,
                       bool cancel) {
  std::lock_guard lk(s.mu);
  auto it = s.orders.find(id);
  if (it == s.orders.end()) return error_reply(400, "InputException", "Order not found.");
  auto& o = it->second.record;
  if (o["status"] != "OPEN") {
    return error_reply(400, "InputException",
                       cancel ? "Order cannot be cancelled as it is being processed. Try later."
                              : "Order cannot be modified as it is being processed. Try later.");
  }
  if (cancel) {
    o["status"] = "CANCELLED";
    // Read before the next line clears it: an order of 50 with 20 filled ends with 30 cancelled
    // and 0 pending.
    o["cancelled_quantity"] = o["pending_quantity"];
    o["pending_quantity"] = 0;
  } else {
    const auto form = net::parse_query(req.body);
    // Only these fields are taken over, quantities as integers and prices as floating point; any
    // other field in the form is ignored without an error.
    for (const auto& [k, v] : form) {
      if (k == "quantity" || k == "disclosed_quantity") {
        o[k] = std::strtoll(v.c_str(), nullptr, 10);
      } else if (k == "price" || k == "trigger_price" || k == "market_protection") {
        o[k] = std::strtod(v.c_str(), nullptr);
      } else if (k == "order_type" || k == "validity") {
        o[k] = v;
      }
    }
    // Recomputed even when the quantity was not sent. Raising an order of 50 with 20 filled to 80
    // leaves 60 pending.
    o["pending_quantity"] =
        o["quantity"].get<std::int64_t>() - o["filled_quantity"].get<std::int64_t>();
    o["modified"] = true;
  }
  o["exchange_update_timestamp"] = kite_time_now();
  // Appended last, so that the history entry carries the new timestamp as well.
  it->second.history.push_back(o);
  ojson data = ojson::object();
  data["order_id"] = id;
  return envelope_reply(200, data);
}

// Registers the change, cancel, history and trades routes of one order. Changing and cancelling
// include the variety in the path, the two GET routes do not.
void serve_order_paths(const std::shared_ptr<FakeKite::State>& s, const std::string& variety,
                       const std::string& id) {
  const std::string own = "/orders/" + variety + "/" + id;
  serve(s, "PUT", own, true, [id](FakeKite::State& st, const net::Request& req) {
    FakeReply reply = change_order(st, id, req, false);
    // `change_order` has released the lock by now, which `notify_order` needs.
    if (reply.status == 200) notify_order(st, id);
    return reply;
  });
  std::weak_ptr<FakeKite::State> weak = s;
  serve(s, "DELETE", own, true, [id, weak](FakeKite::State& st, const net::Request& req) {
    const auto asked = std::chrono::steady_clock::now();
    std::unique_lock lk(st.mu);
    const auto delay = st.cancel_delay;
    if (delay.count() > 0) {
      // Acknowledged now, confirmed later: the order stays open until then.
      const auto it = st.orders.find(id);
      // An order that is already closed is refused at once and leaves no entry among the
      // cancellations.
      if (it == st.orders.end() || it->second.record["status"] != "OPEN") {
        lk.unlock();
        return change_order(st, id, req, true);  // its refusal
      }
      // The thread below finds its entry by this index when it fills in the time.
      const std::size_t at = st.cancellations.size();
      st.cancellations.push_back({id, asked, std::nullopt});
      // The thread owns a reference to the state and a copy of the request, whose original may be
      // gone when the delay ends. The delay counts from the request, not from the thread's start.
      // Two cancels within the delay are both acknowledged; the later one to run finds the order
      // closed and its entry stays without a time.
      st.confirmations.emplace_back([self = weak.lock(), id, req, at, due = asked + delay] {
        {
          std::unique_lock wait(self->mu);
          // True only when the fake is ending; at the due time the wait gives false and the
          // cancellation goes on. The enclosing block frees the lock before `change_order` takes
          // it.
          if (self->confirm_wake.wait_until(wait, due, [&] { return self->stopping; })) return;
        }
        // The order may have been filled or closed during the wait. It then keeps that state, its
        // entry stays unconfirmed and the listener is not told.
        if (change_order(*self, id, req, true).status != 200) return;
        {
          std::lock_guard done(self->mu);
          self->cancellations[at].effective = std::chrono::steady_clock::now();
        }
        notify_order(*self, id);
      });
      ojson data = ojson::object();
      data["order_id"] = id;
      return envelope_reply(200, data);
    }
    lk.unlock();
    FakeReply reply = change_order(st, id, req, true);
    // With no delay set, only a cancellation that took effect is recorded, with its time already
    // filled in.
    if (reply.status == 200) {
      {
        std::lock_guard done(st.mu);
        st.cancellations.push_back({id, asked, std::chrono::steady_clock::now()});
      }
      notify_order(st, id);
    }
    return reply;
  });
  serve(s, "GET", "/orders/" + id, true, [id](FakeKite::State& st, const net::Request&) {
    std::lock_guard lk(st.mu);
    ojson list = ojson::array();
    // `at` finds the id because an order is stored before its routes are registered and is not
    // removed afterwards.
    for (const auto& h : st.orders.at(id).history) list.push_back(h);
    return envelope_reply(200, list);
  });
  serve(s, "GET", "/orders/" + id + "/trades", true,
        [id](FakeKite::State& st, const net::Request&) {
          std::lock_guard lk(st.mu);
          ojson list = ojson::array();
          // Without trades derived from fills this list is empty; what the `/trades` route answers
          // from the fixture is not searched for the order.
          if (st.trades_from_fills) {
            for (const auto& t : st.fill_trades) {
              if (t["order_id"] == id) list.push_back(t);
            }
          }
          return envelope_reply(200, list);
        });
}

// Registers the fixed routes; those of single orders follow as orders are placed or added. The
// login page and the two session routes ask for no live token, because they check the credentials
// in the request themselves.
void serve_routes(const std::shared_ptr<FakeKite::State>& s) {
  // The login page: straight back to the app with a request token.
  serve(s, "GET", "/connect/login", false, [](FakeKite::State& st, const net::Request& req) {
    const auto query = net::parse_query(req.query().value_or(""));
    // Comparing optionals makes a missing parameter count as a wrong one.
    if (form_value(query, "v") != std::optional<std::string>("3") ||
        form_value(query, "api_key") != std::optional<std::string>(st.options.api_key)) {
      return FakeReply::html("<html><body><h1>Invalid `api_key` or app version.</h1></body></html>",
                             400);
    }
    const std::string token = random_token(32);
    std::string location;
    {
      // The token's five minutes start here. The redirect address is copied under the same lock,
      // since `set_redirect_url` may change it while the server runs.
      std::lock_guard lk(st.mu);
      st.request_tokens[token] = std::chrono::steady_clock::now();
      st.issued_request_tokens.push_back(token);
      location = st.options.redirect_url;
    }
    net::QueryPairs back{
        {"action", "login"}, {"type", "login"}, {"status", "success"}, {"request_token", token}};
    // The value is a query string in itself, so it is parsed a second time: `a=1&b=2` in it comes
    // back to the app as two more parameters after the request token.
    if (auto extra = form_value(query, "redirect_params")) {
      for (auto& pair : net::parse_query(*extra)) back.push_back(std::move(pair));
    }
    // A redirect address that already has a query, such as one ending in "?k=1", is continued with
    // "&".
    location +=
        (location.find('?') == std::string::npos ? "?" : "&") + net::form_encode_pairs(back);
    FakeReply r = FakeReply::html("<html><body>Redirecting</body></html>", 302);
    r.headers.add("Location", location);
    return r;
  });

  serve(s, "POST", "/session/token", false, [](FakeKite::State& st, const net::Request& req) {
    const auto form = net::parse_query(req.body);
    for (std::string_view field : {"api_key", "request_token", "checksum"}) {
      const auto v = form_value(form, field);
      if (!v || v->empty()) {
        return error_reply(400, "InputException", "Missing `" + std::string(field) + "`.");
      }
    }
    const std::string api_key = *form_value(form, "api_key");
    const std::string request_token = *form_value(form, "request_token");
    if (api_key != st.options.api_key)
      return error_reply(403, "TokenException", "Invalid `api_key`.");
    {
      std::lock_guard lk(st.mu);
      // Looked up, checked and erased under one lock, so two exchanges of the same request token
      // cannot both succeed. A wrong checksum returns before the erase, and the token can still be
      // used within its five minutes.
      const auto it = st.request_tokens.find(request_token);
      const bool live = it != st.request_tokens.end() &&
                        std::chrono::steady_clock::now() - it->second < std::chrono::minutes(5);
      if (!live) return error_reply(403, "TokenException", "Token is invalid or has expired.");
      if (*form_value(form, "checksum") !=
          kite_checksum(api_key, request_token, st.options.api_secret)) {
        return error_reply(403, "TokenException", "Invalid `checksum`.");
      }
      st.request_tokens.erase(it);  // single use
    }
    // `new_access_token` locks the state, so it stands between the two locked parts.
    const std::string access = st.new_access_token();
    std::lock_guard lk(st.mu);
    ojson data = st.session_template;
    data["user_id"] = st.user_id;
    data["user_name"] = st.user_name;
    data["api_key"] = st.options.api_key;
    data["access_token"] = access;
    data["public_token"] = random_token(32);
    data["enctoken"] = random_token(32);
    data["login_time"] = kite_time_now();
    return envelope_reply(200, data);
  });

  serve(s, "DELETE", "/session/token", false, [](FakeKite::State& st, const net::Request& req) {
    const auto query = net::parse_query(req.query().value_or(""));
    if (form_value(query, "api_key") != std::optional<std::string>(st.options.api_key)) {
      return error_reply(403, "TokenException", "Invalid `api_key`.");
    }
    const auto token = form_value(query, "access_token").value_or("");
    std::lock_guard lk(st.mu);
    const auto it = st.access_tokens.find(token);
    if (it == st.access_tokens.end() || !it->second) {
      return error_reply(403, "TokenException", "Invalid session credentials.");
    }
    // The entry is kept as false, so ending the same session twice is refused the second time.
    it->second = false;
    return envelope_reply(200, true);
  });

  serve(s, "GET", "/user/profile", true, [](FakeKite::State& st, const net::Request&) {
    std::lock_guard lk(st.mu);
    ojson data = st.profile_template;
    data["user_id"] = st.user_id;
    data["user_name"] = st.user_name;
    return envelope_reply(200, data);
  });
  serve(s, "GET", "/user/margins", true, [](FakeKite::State& st, const net::Request&) {
    return data_reply(st, &FakeKite::State::margins);
  });
  serve(s, "GET", "/portfolio/positions", true, [](FakeKite::State& st, const net::Request&) {
    {
      std::lock_guard lk(st.mu);
      // The price source is called from in here with the lock held, so it must not call back into
      // the fake. The block closes before `data_reply` takes the lock again.
      if (st.positions_from_fills) return envelope_reply(200, positions_of_fills(st));
    }
    return data_reply(st, &FakeKite::State::positions);
  });
  serve(s, "GET", "/portfolio/holdings", true, [](FakeKite::State& st, const net::Request&) {
    return data_reply(st, &FakeKite::State::holdings);
  });
  serve(s, "GET", "/trades", true, [](FakeKite::State& st, const net::Request&) {
    {
      std::lock_guard lk(st.mu);
      if (st.trades_from_fills) return envelope_reply(200, ojson(st.fill_trades));
    }
    return data_reply(st, &FakeKite::State::trades);
  });
  // The request's body is not read: the answer is the stored fixture data whatever orders it
  // lists. The basket route does the same.
  serve(s, "POST", "/margins/orders", true, [](FakeKite::State& st, const net::Request&) {
    return data_reply(st, &FakeKite::State::order_margins);
  });
  serve(s, "POST", "/margins/basket", true, [](FakeKite::State& st, const net::Request&) {
    return data_reply(st, &FakeKite::State::basket_margins);
  });
  serve(s, "GET", "/quote", true, [](FakeKite::State& st, const net::Request& req) {
    const auto query = net::parse_query(req.query().value_or(""));
    std::lock_guard lk(st.mu);
    ojson data = ojson::object();
    for (const auto& [k, v] : query) {
      // `i` may be repeated, once for each instrument. Those without a stored quote are left out
      // of the answer instead of failing it, so an unknown instrument alone gives an empty object.
      if (k == "i" && st.quotes.is_object() && st.quotes.contains(v)) data[v] = st.quotes[v];
    }
    return envelope_reply(200, data);
  });
  serve(s, "GET", "/instruments", true, [](FakeKite::State& st, const net::Request&) {
    std::lock_guard lk(st.mu);
    return FakeReply::csv(st.instruments_csv);
  });
  serve(s, "GET", "/orders", true, [](FakeKite::State& st, const net::Request&) {
    std::lock_guard lk(st.mu);
    ojson list = ojson::array();
    for (const auto& id : st.order_ids) list.push_back(st.orders.at(id).record);
    return envelope_reply(200, list);
  });
  // `place_order` needs shared ownership to register routes, which the handler's plain reference
  // cannot give; the weak pointer supplies it.
  std::weak_ptr<FakeKite::State> weak = s;
  for (std::string variety : {"regular", "amo", "co", "iceberg", "auction"}) {
    serve(s, "POST", "/orders/" + variety, true,
          [weak, variety](FakeKite::State&, const net::Request& req) {
            auto st = weak.lock();
            if (!st) return FakeReply::status_only(503);
            return place_order(st, variety, req);
          });
  }
}

}  // namespace

// --- FakeKite

FakeKite::FakeKite() : FakeKite(FakeKiteOptions{}) {}

// Loads each stored answer before the routes are registered, so no request meets a half-filled
// state. The fixtures are whole replies; only their `data` part is kept, as the handlers wrap it
// in a new envelope.
FakeKite::FakeKite(FakeKiteOptions options) : s_(std::make_shared<State>()) {
  FakeServer::Options server_options;
  // Read before `options` is moved from below.
  server_options.tls = options.tls;
  server_ = std::make_unique<FakeServer>(server_options);
  s_->options = std::move(options);
  s_->server = server_.get();
  s_->user_id = s_->options.user_id;
  s_->user_name = s_->options.user_name;
  s_->instruments_csv = std::make_shared<const std::string>(read_fixture("instruments_all.csv"));
  s_->positions = parse_fixture("positions.json")["data"];
  s_->margins = parse_fixture("margins.json")["data"];
  s_->quotes = parse_fixture("quote.json")["data"];
  s_->holdings = parse_fixture("holdings.json")["data"];
  s_->trades = parse_fixture("trades.json")["data"];
  s_->order_margins = parse_fixture("order_margins.json")["data"];
  s_->basket_margins = parse_fixture("basket_margins.json")["data"];
  s_->session_template = parse_fixture("generate_session.json")["data"];
  s_->profile_template = parse_fixture("profile.json")["data"];
  // The first order of the fixture serves as the pattern for each order placed.
  s_->order_template = parse_fixture("orders.json")["data"][0];
  serve_routes(s_);
}

FakeKite::~FakeKite() {
  // The server's threads end first, so no responder runs on a state that is going away; then
  // the cancellations still waiting end without taking effect.
  server_.reset();
  std::vector<std::thread> waiting;
  {
    // The flag is set under the lock so that a thread about to wait cannot miss it. The threads
    // are moved out and joined after the lock is released, because each needs it to wake and
    // return.
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
    waiting.swap(s_->confirmations);
  }
  s_->confirm_wake.notify_all();
  for (auto& t : waiting) t.join();
}

const FakeKiteOptions& FakeKite::options() const {
  return s_->options;
}
std::string FakeKite::base_url() const {
  return server_->base_url();
}
std::string FakeKite::api_url() const {
  return server_->base_url();
}
std::string FakeKite::login_url() const {
  return server_->base_url();
}

// Points the process's environment at the fake for the life of this object. The environment is
// shared by all threads, so create and destroy it while no other thread reads or changes
// variables.
KiteEndpointSettings::KiteEndpointSettings(const FakeKite& kite,
                                           std::optional<std::string> ticker_url) {
  set("HALVEX_KITE_API_URL", kite.api_url());
  set("HALVEX_KITE_LOGIN_URL", kite.login_url());
  // With no ticker address given, that variable is neither set nor restored.
  if (ticker_url) set("HALVEX_KITE_TICKER_URL", *ticker_url);
}

KiteEndpointSettings::~KiteEndpointSettings() {
  // Undone in reverse, so a name set twice ends with the value it had first. A variable that was
  // not set before is removed, not left empty.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void KiteEndpointSettings::set(const char* name, const std::string& value) {
  const char* old = std::getenv(name);
  // The old value is copied before the change, since the pointer from `getenv` may not outlive a
  // `setenv`.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  ::setenv(name, value.c_str(), 1);
}
FakeServer& FakeKite::server() {
  return *server_;
}

void FakeKite::set_redirect_url(std::string url) {
  std::lock_guard lk(s_->mu);
  s_->options.redirect_url = std::move(url);
}

// Gives a live access token without the login page or the exchange of a request token.
std::string FakeKite::create_session() {
  return s_->new_access_token();
}

bool FakeKite::session_valid(std::string_view access_token) const {
  std::lock_guard lk(s_->mu);
  const auto it = s_->access_tokens.find(std::string(access_token));
  return it != s_->access_tokens.end() && it->second;
}

// Ends the sessions that exist now. Request tokens still waiting are untouched and can be
// exchanged for a live session afterwards.
void FakeKite::revoke_all_sessions() {
  std::lock_guard lk(s_->mu);
  for (auto& [_, live] : s_->access_tokens) live = false;
}

// Shows in later profile and session answers and in `placed_by` of orders placed from now on;
// existing orders keep their old user.
void FakeKite::set_user(std::string user_id, std::string user_name) {
  std::lock_guard lk(s_->mu);
  s_->user_id = std::move(user_id);
  s_->user_name = std::move(user_name);
}

// In order of issue, including those already exchanged or expired.
std::vector<std::string> FakeKite::issued_request_tokens() const {
  std::lock_guard lk(s_->mu);
  return s_->issued_request_tokens;
}

void FakeKite::set_instruments_csv(std::string bytes) {
  std::lock_guard lk(s_->mu);
  // A new string replaces the old one instead of changing it, so a reply still sending the old
  // list is not disturbed. Orders already placed keep the token found in the old list.
  s_->instruments_csv = std::make_shared<const std::string>(std::move(bytes));
}
void FakeKite::set_positions(std::string data_json) {
  std::lock_guard lk(s_->mu);
  s_->positions = parse_or_null(data_json);
  // Switches back from derived positions: of this and `derive_positions_from_fills`, the later
  // call decides.
  s_->positions_from_fills = false;
}
void FakeKite::derive_positions_from_fills() {
  std::lock_guard lk(s_->mu);
  s_->positions_from_fills = true;
}
void FakeKite::derive_trades_from_fills() {
  std::lock_guard lk(s_->mu);
  s_->trades_from_fills = true;
}
// `last_price` is asked for each row of the derived positions while the state's lock is held, so
// it must not call this object. nullopt means no price, and the row then shows zero profit.
void FakeKite::set_price_source(std::function<std::optional<double>(std::uint32_t)> last_price) {
  std::lock_guard lk(s_->mu);
  s_->price_source = std::move(last_price);
}
// Replaces any earlier listener. It runs on the thread that made the change: a server thread, a
// delayed cancellation's or the caller of `set_order_status`. `add_order` does not call it.
void FakeKite::set_order_listener(std::function<void(const std::string&)> listener) {
  std::lock_guard lk(s_->mu);
  s_->order_listener = std::move(listener);
}
// The route gets the same arrival record, fault script and token check as the built-in ones.
// `responder` runs without the state's lock, so it may use the fake's other methods.
void FakeKite::serve_authorised(std::string method, std::string path,
                                std::function<FakeReply(const net::Request&)> responder) {
  serve(s_, std::move(method), std::move(path), true,
        [responder = std::move(responder)](State&, const net::Request& req) {
          return responder(req);
        });
}

// Stores an order as given, filling in only a missing id, variety and update time. Text that is
// not a JSON object adds nothing and returns an empty string. `order_id` and `variety`, when
// present, must be strings, or reading them throws.
std::string FakeKite::add_order(std::string order_json) {
  ojson o = parse_or_null(order_json);
  if (!o.is_object()) return {};
  std::string id;
  std::string variety;
  {
    std::lock_guard lk(s_->mu);
    if (!o.contains("order_id")) o["order_id"] = std::to_string(s_->next_order++);
    if (!o.contains("variety")) o["variety"] = "regular";
    if (!o.contains("exchange_update_timestamp")) o["exchange_update_timestamp"] = kite_time_now();
    id = o["order_id"].get<std::string>();
    variety = o["variety"].get<std::string>();
    // A known id keeps its place in the list, while its record is replaced and its history starts
    // anew.
    if (!s_->orders.contains(id)) s_->order_ids.push_back(id);
    s_->orders.insert_or_assign(id, Order{variety, o, {o}});
  }
  serve_order_paths(s_, variety, id);
  return id;
}

std::string FakeKite::order_record(std::string_view order_id) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->orders.find(std::string(order_id));
  if (it == s_->orders.end()) return {};
  return foundation::json::write(it->second.record);
}
void FakeKite::set_margins(std::string data_json) {
  std::lock_guard lk(s_->mu);
  s_->margins = parse_or_null(data_json);
}
void FakeKite::set_quotes(std::string data_json) {
  std::lock_guard lk(s_->mu);
  s_->quotes = parse_or_null(data_json);
}

// Answers the stored data whatever `from` and `to` ask for; `set_candle_series` is the one that
// filters. The handler reads the map on each request, so a second call for the same token and
// interval replaces the answer.
void FakeKite::set_candles(std::uint32_t instrument_token, std::string interval,
                           std::string data_json) {
  const std::string path =
      "/instruments/historical/" + std::to_string(instrument_token) + "/" + interval;
  {
    std::lock_guard lk(s_->mu);
    s_->candles[path] = std::move(data_json);
  }
  serve(s_, "GET", path, true, [path](State& st, const net::Request&) {
    std::lock_guard lk(st.mu);
    return envelope_reply(200, parse_or_null(st.candles.at(path)));
  });
}

namespace {

// A Kite query time (Indian wall clock) or a candle's time text, as an instant.
std::optional<foundation::time::SystemTime> kite_instant(std::string_view text,
                                                         std::string_view pattern) {
  auto parsed = foundation::time::parse_pattern(text, pattern);
  if (!parsed) return std::nullopt;
  // Text without an offset counts as Indian time: 09:15:00 becomes 03:45:00 UTC. A candle's own
  // offset is used when it has one, so both kinds compare as instants.
  auto t = foundation::time::to_instant(parsed->civil,
                                        parsed->offset.value_or(foundation::time::kIstOffset));
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

void FakeKite::set_candle_series(std::uint32_t instrument_token, std::string interval,
                                 std::string candles_json) {
  const std::string path =
      "/instruments/historical/" + std::to_string(instrument_token) + "/" + interval;
  // Parsed once and never changed after, so the handler reads it without the lock.
  auto series = std::make_shared<const ojson>(parse_or_null(candles_json));
  serve(s_, "GET", path, true, [series](State&, const net::Request& req) {
    const auto query = net::parse_query(req.query().value_or(""));
    const auto from = form_value(query, "from");
    const auto to = form_value(query, "to");
    std::optional<foundation::time::SystemTime> lo, hi;
    if (from) lo = kite_instant(*from, "%Y-%m-%d %H:%M:%S");
    if (to) hi = kite_instant(*to, "%Y-%m-%d %H:%M:%S");
    // A missing or unreadable bound is refused, as is a `from` after `to`; equal bounds are
    // accepted.
    if (!lo || !hi || *lo > *hi) {
      return error_reply(400, "InputException", "Invalid `from` or `to` date.");
    }
    ojson candles = ojson::array();
    if (series->is_array()) {
      for (const auto& c : *series) {
        // Rows that do not start with a time text are passed over, and so are rows whose time does
        // not parse.
        if (!c.is_array() || c.empty() || !c[0].is_string()) continue;
        auto t = kite_instant(c[0].get<std::string>(), "%Y-%m-%dT%H:%M:%S%z");
        // Both ends count: asking from 09:15:00 to 09:20:00 keeps the candles stamped with either
        // time.
        if (t && *t >= *lo && *t <= *hi) candles.push_back(c);
      }
    }
    ojson data = ojson::object();
    data["candles"] = std::move(candles);
    return envelope_reply(200, data);
  });
}

// In order of placement. Each record needs a string `status`, so an order given to `add_order` has
// to bring one.
std::vector<FakeOrder> FakeKite::orders() const {
  std::lock_guard lk(s_->mu);
  std::vector<FakeOrder> out;
  for (const auto& id : s_->order_ids) {
    const auto& o = s_->orders.at(id);
    out.push_back(
        {id, o.variety, o.record["status"].get<std::string>(), foundation::json::write(o.record)});
  }
  return out;
}

// `filled_quantity` is the total so far, not the latest fill. For an order of 50, a call with
// "OPEN" and 20 leaves 30 pending and records a trade of 20; a next one with "COMPLETE" and 50
// leaves 0 and records a trade of 30. An unknown id is ignored.
void FakeKite::set_order_status(std::string_view order_id, std::string status,
                                std::int64_t filled_quantity, double average_price,
                                std::string status_message) {
  std::unique_lock lk(s_->mu);
  auto it = s_->orders.find(std::string(order_id));
  if (it == s_->orders.end()) return;
  auto& o = it->second.record;
  const auto quantity = o["quantity"].get<std::int64_t>();
  // Read before it is overwritten below; the trade's quantity is the difference.
  const auto filled_before = o.value("filled_quantity", std::int64_t{0});
  o["status"] = status;
  o["filled_quantity"] = filled_quantity;
  o["average_price"] = average_price;
  o["pending_quantity"] = status == "OPEN" ? quantity - filled_quantity : 0;
  if (status == "CANCELLED" || status == "REJECTED")
    o["cancelled_quantity"] = quantity - filled_quantity;
  o["status_message"] = status_message.empty() ? ojson() : ojson(status_message);
  o["exchange_update_timestamp"] = kite_time_now();
  it->second.history.push_back(o);
  // An unchanged or lower total makes no trade, so a call that changes only the status adds none.
  if (filled_quantity > filled_before) {
    const std::string now = kite_time_now();
    ojson t = ojson::object();
    t["trade_id"] = std::to_string(s_->next_trade++);
    t["order_id"] = o["order_id"];
    t["exchange"] = o["exchange"];
    t["tradingsymbol"] = o["tradingsymbol"];
    t["instrument_token"] = o["instrument_token"];
    t["product"] = o["product"];
    // The trade takes the order's average price as passed in, not a price worked out for this part
    // alone.
    t["average_price"] = average_price;
    t["quantity"] = filled_quantity - filled_before;
    t["exchange_order_id"] = o["exchange_order_id"];
    t["transaction_type"] = o["transaction_type"];
    t["fill_timestamp"] = now;
    // Skips the 11 characters of "YYYY-MM-DD " and leaves the time of day.
    t["order_timestamp"] = now.substr(11);
    t["exchange_timestamp"] = now;
    s_->fill_trades.push_back(std::move(t));
  }
  const std::string id = it->first;
  // Released first, because `notify_order` locks the state again.
  lk.unlock();
  notify_order(*s_, id);
}

// Holds for cancels that arrive from now on; those already waiting keep their due time. Zero makes
// cancels take effect at once.
void FakeKite::confirm_cancellations_after(std::chrono::milliseconds delay) {
  std::lock_guard lk(s_->mu);
  s_->cancel_delay = delay;
}

// An entry without an effective time is still waiting, or its order was closed by other means
// before the delay ended.
std::vector<FakeCancellation> FakeKite::cancellations() const {
  std::lock_guard lk(s_->mu);
  return s_->cancellations;
}

// Rules queue up behind the earlier ones, so several calls for one route are used in the order
// they were made. A count below 1 is taken as 1, which keeps it from turning into the negative
// count that means always.
void FakeKite::fail_next(std::string method, std::string path, KiteFault fault, int times) {
  std::lock_guard lk(s_->mu);
  s_->faults.push_back(
      {std::move(method), std::move(path), std::move(fault), times < 1 ? 1 : times});
}

void FakeKite::fail_always(std::string method, std::string path, KiteFault fault) {
  std::lock_guard lk(s_->mu);
  s_->faults.push_back({std::move(method), std::move(path), std::move(fault), -1});
}

void FakeKite::clear_faults() {
  std::lock_guard lk(s_->mu);
  s_->faults.clear();
}

std::vector<net::Request> FakeKite::requests() const {
  return server_->requests();
}

// Compares method and path exactly; the "*" of the fault rules has no meaning here.
std::vector<net::Request> FakeKite::requests_to(std::string_view method,
                                                std::string_view path) const {
  std::vector<net::Request> out;
  for (auto& r : server_->requests()) {
    if (r.method == method && r.path() == path) out.push_back(std::move(r));
  }
  return out;
}

// Lists the arrivals noted in `serve`, under the path the route was registered with. Requests
// answered by a fault or refused for their token are included, as the arrival is noted before
// either.
std::vector<std::chrono::steady_clock::time_point> FakeKite::arrivals_to(
    std::string_view method, std::string_view path) const {
  std::vector<std::chrono::steady_clock::time_point> out;
  std::lock_guard lk(s_->mu);
  for (const auto& a : s_->arrivals) {
    if (a.method == method && a.path == path) out.push_back(a.at);
  }
  return out;
}

}  // namespace testing::fakes::kite
