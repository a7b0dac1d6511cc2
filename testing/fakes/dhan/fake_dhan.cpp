/*
 * Joins the login, REST, scrip-master, chart, quote and feed fakes on one server around one shared
 * state. A request first meets the guard, which counts it, applies a stall or drop and checks the
 * REST headers, and then reaches its responder. A login stores the token that the guard, the
 * profile and the feeds' callbacks read afterwards. The state's mutex covers the token, options,
 * faults and counters, while the order book is called without it.
 */
#include "testing/fakes/dhan/fake_dhan.h"

#include "foundation/src/net/url.h"
#include "foundation/src/time/time.h"
#include "testing/fakes/dhan/fake_scrip_master.h"
#include "testing/fakes/dhan/feed_frames.h"
#include "testing/fakes/totp_check.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <utility>

namespace testing::fakes::dhan {

namespace net = foundation::net;
namespace ftime = foundation::time;
using nlohmann::json;

// Handlers share ownership of this state, and `mu` guards its fields. `book` is the exception: the
// constructor sets the pointer once and the book locks itself, so it is used without `mu`. The
// arrays are indexed by the values of FakeDhanRoute and FakeDhanBookKind, so a new enumerator
// needs a longer array.
struct FakeDhan::State {
  mutable std::mutex mu;
  FakeDhanOptions options;
  std::string token;
  std::size_t logins = 0;
  std::size_t login_refusals = 0;
  std::size_t profile_checks = 0;
  std::size_t downloads = 0;
  std::size_t book_reads[3] = {0, 0, 0};
  std::chrono::milliseconds book_delays[3] = {};
  std::unique_ptr<FakeDhanBook> book;
  std::size_t rest_requests = 0;
  std::size_t rest_refusals = 0;
  FakeDhanFault faults[4] = {};
  std::mt19937_64 random{std::random_device{}()};

  // Takes no lock itself; callers hold `mu`, also for as long as they use the reference.
  FakeDhanFault& fault(FakeDhanRoute route) { return faults[static_cast<int>(route)]; }
};

namespace {

// Counts the lifetime from the clock's present time at each call, so the profile's `tokenValidity`
// moves on with the clock and need not equal the login's `expiryTime`. The caller holds `mu`.
std::string expiry_text(const FakeDhanOptions& o) {
  const auto at = o.clock->now() + o.token_lifetime;
  switch (o.expiry_form) {
    case ExpiryForm::Offset:
      return ftime::format_rfc3339(at, ftime::Offset::Ist);
    case ExpiryForm::Utc:
      return ftime::format_rfc3339(at, ftime::Offset::UtcZ);
    case ExpiryForm::NaiveIndian:
      return ftime::format_pattern(ftime::to_civil(at, ftime::Offset::Ist), "%Y-%m-%dT%H:%M:%S");
    case ExpiryForm::Unreadable:
      return ftime::format_pattern(ftime::to_civil(at, ftime::Offset::Ist), "%d-%m-%Y %H:%M");
  }
  return {};
}

// The body in 20 pieces 2 s apart when the route's fault says so: 40 s, past the client's limit.
FakeReply paced(FakeDhan::State& s, FakeDhanRoute route, FakeReply reply) {
  if (s.fault(route) == FakeDhanFault::SlowBody && !reply.body.empty()) {
    // Rounding up keeps the count at 20 pieces or fewer: 1,010 bytes go in pieces of 51, 20 of
    // them. Short bodies make fewer, as 45 bytes in pieces of 3 make 15. The caller holds `mu`,
    // since the fault is read here.
    reply.chunk_bytes = std::max<std::size_t>(1, (reply.body.size() + 19) / 20);
    reply.chunk_interval = std::chrono::seconds(2);
  }
  return reply;
}

std::string replied_client_id(const FakeDhanOptions& o) {
  return o.reply_client_id.value_or(o.account.client_id);
}

// Dhan's published order, the one order of the first order book.
const std::string& sample_order() {
  // Loaded on the first call and kept for the life of the process, so later fakes do not read the
  // fixture again.
  static const std::string text = feed::fixture_text("order.json");
  return text;
}

// Checks the shape of the request, then client id, PIN and code, and gives the same 401 for each
// failure. A refusal leaves the token of an earlier login in force.
FakeReply login(FakeDhan::State& s, const net::Request& r) {
  const auto pairs = net::parse_query(r.query().value_or(""));
  std::lock_guard lock(s.mu);
  const auto& a = s.options.account;
  const bool shaped = pairs.size() == 3 && pairs[0].first == "dhanClientId" &&
                      pairs[1].first == "pin" && pairs[2].first == "totp" && r.body.empty();
  // The shape must be tested first: it proves there are three pairs before they are indexed.
  if (!shaped || pairs[0].second != a.client_id || pairs[1].second != a.pin ||
      !totp_code_matches(a.totp_secret, pairs[2].second, *s.options.clock)) {
    ++s.login_refusals;
    return paced(s, FakeDhanRoute::Login,
                 FakeDhan::error_reply(401, "DH-905", "Invalid Pin or Totp"));
  }
  // The new token replaces the old one, which the guard and the profile refuse from now on. This
  // happens and is counted even when `token_form` keeps the token out of the reply.
  s.token = "fake-dhan-token-" + std::to_string(s.random());
  ++s.logins;
  json reply{{"dhanClientId", replied_client_id(s.options)},
             {"expiryTime", expiry_text(s.options)}};
  if (s.options.token_form == TokenForm::Issued) reply["accessToken"] = s.token;
  if (s.options.token_form == TokenForm::Empty) reply["accessToken"] = "";
  return paced(s, FakeDhanRoute::Login, FakeReply::json(reply.dump()));
}

FakeReply profile(FakeDhan::State& s, const net::Request& r) {
  std::lock_guard lock(s.mu);
  const auto token = r.headers.get("access-token");
  // The profile checks its own header because the guard lets this path through unchecked; unlike
  // the guard it does not ask for `client-id`. Testing for an empty token keeps an empty header
  // from matching before the first login.
  if (s.token.empty() || !token || *token != s.token) {
    return paced(
        s, FakeDhanRoute::Profile,
        FakeDhan::error_reply(401, "DH-901",
                              "Client ID or user generated access token is invalid or expired."));
  }
  const auto& a = s.options.account;
  return paced(s, FakeDhanRoute::Profile,
               FakeReply::json(json{{"activeSegment", "Equity, Derivative, Currency, Commodity"},
                                    {"dataPlan", a.data_plan},
                                    {"dataValidity", "2099-12-31 23:59:59.0"},
                                    {"ddpi", "Active"},
                                    {"dhanClientId", replied_client_id(s.options)},
                                    {"mtf", "Active"},
                                    {"tokenValidity", expiry_text(s.options)}}
                                   .dump()));
}

// A standing stall or drop of the route a request is for; a slow body is the responders' part.
std::optional<FakeReply> standing_fault(FakeDhan::State& s, FakeDhanRoute route) {
  // None lets the request go on to its responder. A slow body also gives none, because there is no
  // body to slow down yet; `paced` deals with it later. The caller holds `mu`.
  switch (s.fault(route)) {
    case FakeDhanFault::Stall:
      return FakeReply{.stall = true};
    case FakeDhanFault::Drop:
      return FakeReply{.drop = true};
    case FakeDhanFault::None:
    case FakeDhanFault::SlowBody:
      break;
  }
  return std::nullopt;
}

// Counts the read and takes the delay under `mu`, lets it go while the book builds its rows, and
// takes it again because `paced` reads the fault. The book's own lock is thus never taken inside
// `mu`, and a later `delay_book` does not change a reply already begun.
FakeReply book_reply(FakeDhan::State& s, FakeDhanBookKind kind) {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(s.mu);
    ++s.book_reads[static_cast<int>(kind)];
    delay = s.book_delays[static_cast<int>(kind)];
  }
  const json body = kind == FakeDhanBookKind::Orders      ? s.book->orders()
                    : kind == FakeDhanBookKind::Positions ? s.book->positions()
                                                          : s.book->trades();
  FakeReply reply = FakeReply::json(body.dump());
  reply.delay = delay;
  std::lock_guard lock(s.mu);
  return paced(s, FakeDhanRoute::Rest, std::move(reply));
}

FakeReply one_order(FakeDhan::State& s, const net::Request& r) {
  {
    // Counted before the lookup, so a request for an unknown id counts as a read too.
    std::lock_guard lock(s.mu);
    ++s.book_reads[static_cast<int>(FakeDhanBookKind::Orders)];
  }
  // "/v2/orders/5200000001" leaves "5200000001". The delay of `delay_book` is not applied on this
  // route, and the 404 below is not slowed.
  const auto id = r.path().substr(std::string_view("/v2/orders/").size());
  auto order = s.book->order(id);
  if (!order) return FakeDhan::error_reply(404, "DH-906", "Order not found");
  std::lock_guard lock(s.mu);
  return paced(s, FakeDhanRoute::Rest, FakeReply::json(order->dump()));
}

}  // namespace

FakeReply FakeDhan::error_reply(int status, std::string_view code, std::string_view message) {
  return FakeReply::json(json{{"errorCode", std::string(code)},
                              {"errorMessage", std::string(message)},
                              {"errorType", "Invalid_Authentication"}}
                             .dump(),
                         status);
}

// The order of the steps matters: the book must exist before the feed and the engine take
// references to it, the order feed before the engine, and the market feed before the quotes read
// its spots.
FakeDhan::FakeDhan(FakeDhanOptions options)
    : quotes_(generated_dhan_scrip_master_csv()),
      s_(std::make_shared<State>()),
      server_(std::make_unique<FakeServer>()) {
  s_->options = std::move(options);
  // The handlers hold this shared pointer instead of `this`, so the state lives as long as any of
  // them.
  auto s = s_;
  server_->on("POST", std::string(kLoginPath), [s](const net::Request& r) { return login(*s, r); });
  server_->on("GET", "/v2/profile", [s](const net::Request& r) { return profile(*s, r); });
  // The quotes were built from the same generated file, so they price the rows a client downloads.
  // A test that serves another file later does not change the quotes' rows.
  serve_scrip_master(FakeReply::csv(generated_dhan_scrip_master_csv()));
  s_->book = std::make_unique<FakeDhanBook>(s_->options.account.client_id);
  // The first order book is Dhan's published sample: one pending order, as the account's.
  s_->book->seed_row(json::parse(sample_order()));
  server_->on("GET", "/v2/orders",
              [s](const net::Request&) { return book_reply(*s, FakeDhanBookKind::Orders); });
  server_->on("GET", "/v2/positions",
              [s](const net::Request&) { return book_reply(*s, FakeDhanBookKind::Positions); });
  server_->on("GET", "/v2/trades",
              [s](const net::Request&) { return book_reply(*s, FakeDhanBookKind::Trades); });
  // The trailing slash keeps the plain "/v2/orders" out of this route.
  server_->on_prefix("GET", "/v2/orders/", [s](const net::Request& r) { return one_order(*s, r); });
  // The two callbacks return the client id and token as they stand when called, so a new login or
  // `set_account` needs no new feed. They lock `mu`, which is not recursive, so nothing may make
  // the feed call them while holding it.
  order_feed_ = std::make_unique<FakeDhanOrderFeed>(
      *server_, *s_->book,
      [s] {
        std::lock_guard lock(s->mu);
        return s->options.account.client_id;
      },
      [s] {
        std::lock_guard lock(s->mu);
        return s->token;
      });
  orders_ = std::make_unique<FakeDhanOrderEngine>(*server_, *s_->book, *order_feed_, [s] {
    std::lock_guard lock(s->mu);
    return s->options.account.client_id;
  });
  market_feed_ = std::make_unique<FakeMarketFeed>(
      *server_, "/",
      [s] {
        std::lock_guard lock(s->mu);
        return s->token;
      },
      [s] {
        std::lock_guard lock(s->mu);
        return s->options.account.client_id;
      });
  charts_.install(*server_);
  // A plain pointer, good only while the market feed lives; the destructor ends the server, and
  // with it the quote handlers, before the feed goes.
  quotes_.set_spot_source([feed = market_feed_.get()](std::uint32_t index_security) {
    return feed->spot(index_security);
  });
  quotes_.install(*server_);
  // Standing faults first, then Dhan's own check of every REST call but the profile: both
  // headers of the last login.
  server_->guard([s](const net::Request& r) -> std::optional<FakeReply> {
    // One lock covers the whole decision, as `standing_fault` and the token comparison both need
    // it. Returning none passes the request on.
    const auto path = r.path();
    std::lock_guard lock(s->mu);
    if (path == std::string_view(kScripMasterPath)) {
      // Counted before the fault is looked up, so stalled and dropped downloads are included; the
      // profile and REST counts work the same way.
      ++s->downloads;
      return standing_fault(*s, FakeDhanRoute::ScripMaster);
    }
    if (path == std::string_view(kLoginPath)) return standing_fault(*s, FakeDhanRoute::Login);
    if (path == "/v2/profile") {
      ++s->profile_checks;
      return standing_fault(*s, FakeDhanRoute::Profile);
    }
    // Paths outside "/v2/", such as the feeds' "/" and "/order-feed", pass without a header check
    // here; the feeds get the token and client id through their callbacks.
    if (!path.starts_with("/v2/")) return std::nullopt;
    ++s->rest_requests;
    if (auto fault = standing_fault(*s, FakeDhanRoute::Rest)) return fault;
    const auto token = r.headers.get("access-token");
    const auto client = r.headers.get("client-id");
    // Before the first login every REST call is refused, whatever its headers. The client id is
    // compared with the account's, not with the one `set_reply_client_id` puts in replies.
    if (s->token.empty() || !token || *token != s->token || !client ||
        *client != s->options.account.client_id) {
      ++s->rest_refusals;
      return error_reply(401, "DH-901",
                         "Client ID or user generated access token is invalid or expired.");
    }
    return std::nullopt;
  });
}

// Members left to themselves would go in reverse order of declaration, the feeds before the
// server, whose handlers could then still reach a destroyed feed. The feeds, the state, the quotes
// and the charts follow after this body.
FakeDhan::~FakeDhan() {
  // The engine's timed fills send alerts on the order feed.
  orders_.reset();
  // The server first: its quote handlers read the market feed's spots.
  server_.reset();
}

FakeDhanAccount FakeDhan::account() const {
  std::lock_guard lock(s_->mu);
  return s_->options.account;
}
void FakeDhan::set_account(FakeDhanAccount account) {
  // Done before `mu` is taken, so that the two locks do not nest, and before the account is moved
  // from. The current token stays valid, but REST calls must send the new client id once the
  // options change.
  s_->book->set_client_id(account.client_id);
  std::lock_guard lock(s_->mu);
  s_->options.account = std::move(account);
}
void FakeDhan::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(s_->mu);
  s_->options.token_lifetime = lifetime;
}
void FakeDhan::set_expiry_form(ExpiryForm form) {
  std::lock_guard lock(s_->mu);
  s_->options.expiry_form = form;
}
void FakeDhan::set_token_form(TokenForm form) {
  std::lock_guard lock(s_->mu);
  s_->options.token_form = form;
}
void FakeDhan::set_reply_client_id(std::optional<std::string> client_id) {
  std::lock_guard lock(s_->mu);
  s_->options.reply_client_id = std::move(client_id);
}
// Each route holds one fault, so a new one replaces the last and None clears it.
void FakeDhan::set_fault(FakeDhanRoute route, FakeDhanFault fault) {
  std::lock_guard lock(s_->mu);
  s_->fault(route) = fault;
}
FakeDhanFault FakeDhan::fault(FakeDhanRoute route) const {
  std::lock_guard lock(s_->mu);
  return s_->fault(route);
}

std::string FakeDhan::base_url() const {
  return server_->base_url();
}
std::string FakeDhan::login_url() const {
  return base_url() + std::string(kLoginPath);
}
std::string FakeDhan::rest_base_url() const {
  return base_url() + "/v2";
}
std::string FakeDhan::scrip_master_url() const {
  return base_url() + std::string(kScripMasterPath);
}
std::string FakeDhan::market_feed_url() const {
  return market_feed_->url();
}
FakeDhanOrderEngine& FakeDhan::orders() {
  return *orders_;
}
FakeMarketFeed& FakeDhan::market_feed() {
  return *market_feed_;
}
FakeServer& FakeDhan::server() {
  return *server_;
}
FakeDhanCharts& FakeDhan::charts() {
  return charts_;
}
FakeDhanQuotes& FakeDhan::quotes() {
  return quotes_;
}

// The path "/orders" becomes "/v2/orders". A reply scripted over one of the books does not go
// through `book_reply`, so it is not counted in `book_reads` and gets neither the book's delay nor
// the slow body.
void FakeDhan::on_rest(std::string method, std::string path, FakeReply reply) {
  server_->on(std::move(method), "/v2" + path, std::move(reply));
}
void FakeDhan::enqueue_rest(std::string method, std::string path, FakeReply reply) {
  server_->enqueue(std::move(method), "/v2" + path, std::move(reply));
}
// A queued reply bypasses `login`: no token is issued and neither login count moves, even if the
// reply looks like a success.
void FakeDhan::enqueue_login(FakeReply reply) {
  server_->enqueue("POST", std::string(kLoginPath), std::move(reply));
}
void FakeDhan::enqueue_profile(FakeReply reply) {
  server_->enqueue("GET", "/v2/profile", std::move(reply));
}
void FakeDhan::serve_scrip_master(FakeReply reply) {
  // Shared, not copied into the responder: the body may be 100,000,000 bytes.
  auto body = std::make_shared<const FakeReply>(std::move(reply));
  // Each request gets its own copy of the reply, because `paced` sets the piece size and interval
  // on it; the shared one stays unchanged.
  server_->on("GET", std::string(kScripMasterPath), [s = s_, body](const net::Request&) {
    std::lock_guard lock(s->mu);
    return paced(*s, FakeDhanRoute::ScripMaster, *body);
  });
}

// Also gives the token that an Empty or Missing login reply left out.
std::string FakeDhan::access_token() const {
  std::lock_guard lock(s_->mu);
  return s_->token;
}
std::size_t FakeDhan::logins() const {
  std::lock_guard lock(s_->mu);
  return s_->logins;
}
std::size_t FakeDhan::login_refusals() const {
  std::lock_guard lock(s_->mu);
  return s_->login_refusals;
}
std::size_t FakeDhan::rest_requests() const {
  std::lock_guard lock(s_->mu);
  return s_->rest_requests;
}
std::size_t FakeDhan::rest_refusals() const {
  std::lock_guard lock(s_->mu);
  return s_->rest_refusals;
}
std::size_t FakeDhan::profile_checks() const {
  std::lock_guard lock(s_->mu);
  return s_->profile_checks;
}
std::size_t FakeDhan::scrip_master_downloads() const {
  std::lock_guard lock(s_->mu);
  return s_->downloads;
}
std::string FakeDhan::order_feed_url() const {
  return order_feed_->url();
}
FakeDhanOrderFeed& FakeDhan::order_feed() {
  return *order_feed_;
}
// Needs no lock: the pointer is not replaced after construction, and the book guards its own
// contents.
FakeDhanBook& FakeDhan::book() {
  return *s_->book;
}
// Applies to requests that reach `book_reply` from now on; the one-order route ignores it.
void FakeDhan::delay_book(FakeDhanBookKind kind, std::chrono::milliseconds delay) {
  std::lock_guard lock(s_->mu);
  s_->book_delays[static_cast<int>(kind)] = delay;
}
std::size_t FakeDhan::book_reads(FakeDhanBookKind kind) const {
  std::lock_guard lock(s_->mu);
  return s_->book_reads[static_cast<int>(kind)];
}
std::vector<RecordedRequest> FakeDhan::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // Moving out of the entries relies on `recorded_requests` handing over a copy of its list; a
  // reference to the server's own list would be emptied by it.
  for (auto& r : server_->recorded_requests()) {
    // The whole path must match, so "/v2/orders" does not pick up "/v2/orders/5200000001".
    if (r.request.path() == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace testing::fakes::dhan
