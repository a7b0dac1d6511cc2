/*
 * Runs a loopback server that plays a two-step login and a scripted REST surface. The login
 * handler issues a view token and sid, the validation handler demands them and issues the session,
 * and both feeds read that session through callbacks. The scripting methods store replies in a
 * shared State and then register a route, whose requests go through serve_rest, where they are
 * recorded and matched to a reply. The handlers run against the same State as the public methods,
 * so its mutex guards whatever changes after construction.
 */
#include "testing/fakes/kotak/fake_kotak.h"

#include "testing/fakes/totp_check.h"

#include "testing/fakes/kotak/fake_kotak_portfolio.h"

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/url.h"
#include "testing/fakes/kotak/fake_order_feed.h"
#include "testing/fakes/kotak/fake_sfeed.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace testing::fakes::kotak {

namespace net = foundation::net;
using nlohmann::json;

// Shared by the fake and its server handlers, so it lives as long as the last of them. `options`
// and `base_url` are set before any handler is registered and are read without the lock; the other
// members need `mu`, apart from the atomic counter. The reply maps are keyed by method, a space
// and the path, as in "GET /quick/user/orders", with a trailing "*" for prefixes.
struct FakeKotak::State {
  FakeKotakOptions options;
  std::string base_url;
  mutable std::mutex mu;
  std::vector<RestCall> calls;
  std::function<void(json&)> edit;
  // Keys already registered with the server, so that scripting a path again changes only its
  // replies.
  std::set<std::string> routes;
  std::map<std::string, FakeReply> standing;
  std::map<std::string, std::function<FakeReply(const RestCall&)>> responders;
  std::map<std::string, std::deque<FakeReply>> queued;
  std::string view_token, view_sid, token, sid, rid;
  std::atomic<std::uint64_t> counter{0};
  std::size_t max_in_flight = 0;

  // The counter keeps values distinct within one fake, and the clock reading helps tell those of
  // different fakes apart. A first login thus gets "view-token-1-..." and "view-sid-2-...".
  std::string fresh(std::string_view prefix) {
    return std::string(prefix) + std::to_string(++counter) + "-" +
           foundation::crypto::to_hex(foundation::crypto::as_bytes(
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())));
  }
};

namespace {

FakeReply json_reply(const json& body, int status = 200) {
  return FakeReply::json(foundation::json::write(body), status);
}

bool code_matches(const FakeKotakAccount& a, std::string_view code,
                  const foundation::runtime::Clock& clock) {
  return totp_code_matches(a.totp_secret, code, clock);
}

// Uses the first `jData` pair only. A missing field and one that is not valid JSON both give
// nullopt; the raw body in the RestCall tells them apart.
std::optional<json> jdata_of(const net::Request& r) {
  for (const auto& [k, v] : net::parse_query(r.body)) {
    if (k == "jData") {
      auto doc = foundation::json::parse(net::form_decode(v));
      if (doc) return *doc;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Declared early because serve_rest needs it. The caller must hold the state's mutex.
std::size_t in_flight_locked(const FakeKotak::State& s, std::chrono::steady_clock::time_point at);

// Kotak's own failure body for the login (HTTP 200, no `data`).
FakeReply login_failure(std::string_view message, int code) {
  return json_reply({{"stCode", code}, {"errMsg", message}, {"status", "failure"}});
}

}  // namespace

FakeKotak::FakeKotak(FakeKotakOptions options)
    : s_(std::make_shared<State>()), server_(std::make_unique<FakeServer>()) {
  s_->options = std::move(options);
  s_->base_url = server_->base_url();
  // The lambdas capture this copy instead of `this`, so they depend on the State and not on the
  // FakeKotak object.
  auto s = s_;
  // The sid is read at each call of the lambda rather than copied now, so a later validation takes
  // effect without rebuilding the feed. Before the first validation it is empty.
  sfeed_ = std::make_unique<FakeSfeed>(
      *server_, "/betafeed",
      [s] {
        std::lock_guard lk(s->mu);
        return s->sid;
      },
      s_->options.account.ucc);
  order_feed_ = std::make_unique<FakeOrderFeed>(
      *server_, "/realtime",
      [s] {
        std::lock_guard lk(s->mu);
        return s->token;
      },
      [s] {
        std::lock_guard lk(s->mu);
        return s->sid;
      });

  server_->on("POST", "/login/1.0/tradeApiLogin", [s](const net::Request& r) -> FakeReply {
    const auto& a = s->options.account;
    if (r.headers.get("authorization").value_or("") != a.consumer_key) {
      return json_reply({{"message", "Invalid consumer key"}}, 401);
    }
    if (r.headers.get("neo-fin-key").value_or("") != a.neo_fin_key) {
      return json_reply({{"message", "Invalid neo-fin-key"}}, 401);
    }
    auto body = foundation::json::parse(r.body);
    if (!body || !body->is_object()) return FakeReply::text("bad request", 400);
    // A missing or non-string member reads as an empty string, so it goes through the same
    // comparisons as a wrong value.
    auto field = [&](const char* k) -> std::string {
      auto it = body->find(k);
      return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (field("mobileNumber") != a.mobile_number)
      return login_failure("Invalid mobile number", 400);
    if (field("ucc") != a.ucc) return login_failure("Invalid UCC", 429);
    if (!code_matches(a, field("totp"), *s->options.clock))
      return login_failure("Invalid TOTP", 401);
    // Reached only after every check has passed, so a failed login leaves the earlier view pair
    // valid. A successful one replaces that pair but does not touch a trade session already
    // issued.
    std::lock_guard lk(s->mu);
    s->view_token = s->fresh("view-token-");
    s->view_sid = s->fresh("view-sid-");
    return json_reply({{"data",
                        {{"token", s->view_token},
                         {"sid", s->view_sid},
                         {"rid", s->fresh("view-rid-")},
                         {"ucc", a.ucc},
                         {"dataCenter", "E43"},
                         {"kType", "View"},
                         {"status", "success"}}}});
  });

  server_->on("POST", "/login/1.0/tradeApiValidate", [s](const net::Request& r) -> FakeReply {
    const auto& a = s->options.account;
    if (r.headers.get("authorization").value_or("") != a.consumer_key ||
        r.headers.get("neo-fin-key").value_or("") != a.neo_fin_key) {
      return json_reply({{"message", "Invalid consumer key"}}, 401);
    }
    // Held from the session check until the new session is stored, so a login on another thread
    // cannot swap the view pair in between.
    std::unique_lock lk(s->mu);
    // The test for an empty sid matters before the first login: absent headers read as empty
    // strings and would otherwise equal the unset view pair.
    if (s->view_sid.empty() || r.headers.get("sid").value_or("") != s->view_sid ||
        r.headers.get("auth").value_or("") != s->view_token) {
      return json_reply({{"message", "Invalid session"}}, 401);
    }
    auto body = foundation::json::parse(r.body);
    if (!body || !body->is_object() || !body->contains("mpin") || (*body)["mpin"] != a.mpin) {
      return login_failure("Invalid MPIN", 401);
    }
    s->token = s->fresh("trade-token-");
    s->sid = s->fresh("trade-sid-");
    s->rid = s->fresh("trade-rid-");
    json data = {{"token", s->token},
                 {"sid", s->sid},
                 {"rid", s->rid},
                 {"baseUrl", s->base_url},
                 {"dataCenter", "E43"},
                 {"ucc", a.ucc},
                 {"feedUrl", s->base_url + "/betafeed"},
                 {"rtUrl", s->base_url + "/realtime"},
                 {"kType", "Trade"},
                 {"status", "success"}};
    // Copied so that it can run without the lock, which lets the callback use members that lock
    // the same non-recursive mutex. It alters only the reply: if it drops `rid`, session_rid()
    // still returns the issued value.
    auto edit = s->edit;
    lk.unlock();
    if (edit) edit(data);
    return json_reply({{"data", std::move(data)}});
  });
}

// Defined here because the header only forward-declares the feed types, and destroying their
// unique_ptrs needs the complete types.
FakeKotak::~FakeKotak() = default;

FakeSfeed& FakeKotak::sfeed() {
  return *sfeed_;
}
FakeOrderFeed& FakeKotak::order_feed() {
  return *order_feed_;
}

const FakeKotakAccount& FakeKotak::account() const {
  return s_->options.account;
}
std::string FakeKotak::base_url() const {
  return s_->base_url;
}
FakeServer& FakeKotak::server() {
  return *server_;
}

namespace {
// Records the call at its arrival and answers it: a queued reply first, else the responder, else
// the standing reply, else 404. A call counts as in flight until its reply starts, also while a
// responder holds it.
FakeReply serve_rest(const std::shared_ptr<FakeKotak::State>& s, const std::string& key,
                     const net::Request& r) {
  RestCall c{r.method,
             std::string(r.path()),
             r.query() ? std::optional<std::string>(std::string(*r.query())) : std::nullopt,
             r.headers,
             r.body,
             jdata_of(r),
             std::chrono::steady_clock::now(),
             std::nullopt};
  std::unique_lock lk(s->mu);
  const auto at = c.arrived;
  // An index rather than a reference, because other requests may grow the vector while a responder
  // runs unlocked.
  const std::size_t index = s->calls.size();
  s->calls.push_back(c);
  // The call is already in the list, so it counts itself; a lone request gives 1. Sampling at
  // arrivals is enough, as the number only rises there.
  s->max_in_flight = std::max(s->max_in_flight, in_flight_locked(*s, at));
  FakeReply reply = FakeReply::status_only(404);
  auto& queue = s->queued[key];
  auto answered = at;
  if (!queue.empty()) {
    reply = std::move(queue.front());
    queue.pop_front();
  } else if (auto made = s->responders.find(key); made != s->responders.end()) {
    // Copied before unlocking, since on_rest may replace or erase the map entry while the
    // responder runs.
    auto responder = made->second;
    lk.unlock();
    reply = responder(c);
    // The responder's own time counts as in flight: 30 ms in the responder and a 50 ms delay put
    // the start of the reply 80 ms after arrival.
    answered = std::chrono::steady_clock::now();
    lk.lock();
  } else if (auto standing = s->standing.find(key); standing != s->standing.end()) {
    reply = standing->second;
  }
  // A stalled or gated reply has no known start, so `answered` stays empty and the call remains in
  // flight.
  if (!reply.stall && !reply.gate) {
    s->calls[index].answered = answered + reply.delay;
  }
  return reply;
}
}  // namespace

// Registers a key with the server once. Callers store their reply first, so a request cannot reach
// the new route before its script exists, and must have released `mu`, which is locked again here.
void FakeKotak::install_route(const std::string& method, const std::string& path) {
  const std::string key = method + " " + path;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->routes.insert(key).second) return;
  }
  auto s = s_;
  server_->on(method, path,
              [s, key](const net::Request& r) -> FakeReply { return serve_rest(s, key, r); });
}

void FakeKotak::on_rest_prefix(std::string method, std::string prefix,
                               std::function<FakeReply(const RestCall&)> responder) {
  // The "*" keeps a prefix apart from an exact path of the same text. All paths under the prefix
  // share this key, and so one responder.
  const std::string key = method + " " + prefix + "*";
  {
    std::lock_guard lk(s_->mu);
    s_->responders[key] = std::move(responder);
    if (!s_->routes.insert(key).second) return;
  }
  auto s = s_;
  server_->on_prefix(method, prefix, [s, key](const net::Request& r) -> FakeReply {
    return serve_rest(s, key, r);
  });
}

void FakeKotak::on_rest(std::string method, std::string path, FakeReply reply) {
  {
    std::lock_guard lk(s_->mu);
    s_->standing[method + " " + path] = std::move(reply);
    // serve_rest looks for a responder before a standing reply, so an old one left here would hide
    // the new reply.
    s_->responders.erase(method + " " + path);
  }
  install_route(method, path);
}

void FakeKotak::on_rest(std::string method, std::string path,
                        std::function<FakeReply(const RestCall&)> responder) {
  {
    std::lock_guard lk(s_->mu);
    s_->responders[method + " " + path] = std::move(responder);
  }
  install_route(method, path);
}

// Reads the sample files at the time of the call and replaces earlier scripts for the paths listed
// here. A later on_rest can still override a single path, and queued replies still go first.
void FakeKotak::use_published_samples() {
  const std::pair<const char*, const char*> gets[] = {
      {"/quick/user/positions", "positions.json"},
      {"/quick/user/orders", "order_book.json"},
      {"/script-details/1.0/masterscrip/file-paths", "scrip_master_file_paths.json"},
  };
  const std::pair<const char*, const char*> posts[] = {
      {"/quick/order/history", "order_history.json"},
      {"/quick/order/rule/ms/place", "place_order_response.json"},
      {"/quick/order/vr/modify", "modify_order_response.json"},
      {"/quick/order/cancel", "cancel_order_response.json"},
  };
  for (auto [path, name] : gets) on_rest("GET", path, fixture_reply(name));
  for (auto [path, name] : posts) on_rest("POST", path, fixture_reply(name));
  serve_portfolio_samples(*this);
}

// Replies leave in the order they were queued. With two queued, the third request falls back to
// the responder or standing reply, or to 404 if there is neither.
void FakeKotak::enqueue_rest(std::string method, std::string path, FakeReply reply) {
  {
    std::lock_guard lk(s_->mu);
    s_->queued[method + " " + path].push_back(std::move(reply));
  }
  install_route(method, path);
}

std::vector<RestCall> FakeKotak::rest_calls() const {
  std::lock_guard lk(s_->mu);
  return s_->calls;
}

std::vector<RestCall> FakeKotak::rest_calls(std::string_view path) const {
  std::vector<RestCall> out;
  std::lock_guard lk(s_->mu);
  for (const auto& c : s_->calls) {
    if (c.path == path) out.push_back(c);
  }
  return out;
}

namespace {
// Counts from arrival up to, but not including, the start of the reply: a call arriving at 0 ms
// and answered at 80 ms counts at 79 ms but not at 80 ms.
std::size_t in_flight_locked(const FakeKotak::State& s, std::chrono::steady_clock::time_point at) {
  std::size_t n = 0;
  for (const auto& c : s.calls) {
    if (c.arrived <= at && (!c.answered || at < *c.answered)) ++n;
  }
  return n;
}
}  // namespace

std::size_t FakeKotak::in_flight() const {
  std::lock_guard lk(s_->mu);
  return in_flight_locked(*s_, std::chrono::steady_clock::now());
}

std::size_t FakeKotak::max_in_flight() const {
  std::lock_guard lk(s_->mu);
  return s_->max_in_flight;
}

// Uses the server's own queue, not State::queued, because the login handlers do not go through
// serve_rest.
void FakeKotak::enqueue_login(FakeReply reply) {
  server_->enqueue("POST", "/login/1.0/tradeApiLogin", std::move(reply));
}
void FakeKotak::enqueue_validate(FakeReply reply) {
  server_->enqueue("POST", "/login/1.0/tradeApiValidate", std::move(reply));
}
// Stays in force for every later validation until replaced; an empty function turns it off.
void FakeKotak::validate_edit(std::function<void(json& data)> edit) {
  std::lock_guard lk(s_->mu);
  s_->edit = std::move(edit);
}

std::string FakeKotak::session_token() const {
  std::lock_guard lk(s_->mu);
  return s_->token;
}
std::string FakeKotak::session_sid() const {
  std::lock_guard lk(s_->mu);
  return s_->sid;
}
std::string FakeKotak::session_rid() const {
  std::lock_guard lk(s_->mu);
  return s_->rid;
}
std::string FakeKotak::view_token() const {
  std::lock_guard lk(s_->mu);
  return s_->view_token;
}
std::string FakeKotak::view_sid() const {
  std::lock_guard lk(s_->mu);
  return s_->view_sid;
}

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the sample's
// line endings as they are.
std::string fixture(std::string_view name) {
  std::ifstream in(std::string(HZ_KOTAK_FIXTURES_DIR) + "/" + std::string(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

FakeReply fixture_reply(std::string_view name, int status) {
  return FakeReply::json(fixture(name), status);
}

}  // namespace testing::fakes::kotak
