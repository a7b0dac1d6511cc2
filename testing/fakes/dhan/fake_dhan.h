// A fake Dhan for tests: the login endpoint, the REST API under /v2 and the detailed scrip master
// on one ephemeral loopback port, built on the scriptable FakeServer.
//
// It behaves as a peer, not as a mirror of our client:
//   - POST /app/generateAccessToken takes the query pairs `dhanClientId`, `pin` and `totp` in that
//     order and no body; the PIN and the code (at the fake's clock, one 30 s step either side) are
//     checked against the account. It answers {"accessToken", "dhanClientId", "expiryTime"} with
//     a fresh token valid for `token_lifetime`, its expiry written with +05:30, with Z or as naive
//     Indian time (`expiry_form`). A wrong identity answers 401 with Dhan's error body;
//   - GET /v2/profile with the header `access-token` of the last login: {"dataPlan",
//     "dhanClientId", ...}; another token answers 401 with "DH-901";
//   - GET /api-data/api-scrip-master-detailed.csv: the generated scrip master
//     (fake_scrip_master.h), or the body the test gives;
//   - every other path under /v2 checks `access-token` and `client-id` (401 "DH-901" otherwise)
//     and is scripted with `on_rest` (standing) and `enqueue_rest` (one-time);
//   - GET /v2/orders, /v2/orders/{id}, /v2/positions and /v2/trades answer from the account's
//     books (`book()`, fake_account.h) unless scripted; the order book starts with Dhan's published
//     sample order (one pending order, fixtures/order.json, as the account's); an unknown order id
//     answers 404 with "DH-906";
//   - the market feed's WebSocket at "/" (fake_market_feed.h), which accepts the token of the last
//     login and the account's client id;
//   - POST /v2/charts/historical and /v2/charts/intraday: generated candles with their faults
//     (fake_charts.h, `charts()`);
//   - the order-update WebSocket at "/order-feed" (fake_order_feed.h, `order_feed()`);
//   - POST /v2/optionchain and /v2/marketfeed/quote: prices over the generated master's rows
//     (fake_quotes.h, `quotes()`);
//   - the order engine (fake_orders.h, `orders()`): placements, cancellations, the external
//     lookup, the funds report and the margin calculator.
// Every request is recorded (method, path, query, headers, body, arrival: `server()`).
//
// Faults: FakeReply covers any status and body, delays, stalls, slow and cut bodies and dropped
// connections, one reply at a time (`enqueue_login`, `enqueue_profile`, `enqueue_rest`,
// `serve_scrip_master`). Standing faults, until changed: `set_fault` makes a route stall (never
// answer: the client's 30 s limit ends it), drop its connections, or send its body in 20 pieces
// 2 s apart (40 s: past the limit); `set_reply_client_id` answers the login and the profile with
// another client's id; `set_token_form` issues an empty token or none; `set_expiry_form`
// (Unreadable) and `set_token_lifetime` (a nearly expired session); `account()` can be changed
// before a login (an inactive data plan).
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "foundation/src/runtime/clock.h"
#include "testing/fakes/dhan/fake_account.h"
#include "testing/fakes/dhan/fake_charts.h"
#include "testing/fakes/dhan/fake_market_feed.h"
#include "testing/fakes/dhan/fake_order_feed.h"
#include "testing/fakes/dhan/fake_orders.h"
#include "testing/fakes/dhan/fake_quotes.h"
#include "testing/fakes/fake_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace testing::fakes::dhan {

inline constexpr std::string_view kLoginPath = "/app/generateAccessToken";
inline constexpr std::string_view kScripMasterPath = "/api-data/api-scrip-master-detailed.csv";

struct FakeDhanAccount {
  std::string client_id = "1000000001";
  std::string pin = "123456";
  // RFC 6238's SHA-1 key, "12345678901234567890", in Base32.
  std::string totp_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  std::string data_plan = "Active";
};

enum class ExpiryForm { Offset, Utc, NaiveIndian, Unreadable };
// The login reply's `accessToken`: a fresh token, the empty text, or no key at all.
enum class TokenForm { Issued, Empty, Missing };
// The routes a standing fault applies to. Rest is every path under /v2 but the profile (a slow
// body only where the fake writes the reply itself: the first order book).
enum class FakeDhanRoute { Login, Profile, ScripMaster, Rest };
enum class FakeDhanFault { None, Stall, Drop, SlowBody };

struct FakeDhanOptions {
  FakeDhanAccount account;
  // The clock the TOTP check and the token expiry read (the test's clock).
  std::shared_ptr<const foundation::runtime::Clock> clock = foundation::runtime::system_clock();
  std::chrono::seconds token_lifetime = std::chrono::hours(24);
  ExpiryForm expiry_form = ExpiryForm::Offset;
  TokenForm token_form = TokenForm::Issued;
  // When set, the `dhanClientId` the login and the profile answer (the PIN check still reads
  // the account's).
  std::optional<std::string> reply_client_id;
};

class FakeDhan {
 public:
  explicit FakeDhan(FakeDhanOptions options = {});
  ~FakeDhan();
  FakeDhan(const FakeDhan&) = delete;
  FakeDhan& operator=(const FakeDhan&) = delete;

  [[nodiscard]] FakeDhanAccount account() const;
  void set_account(FakeDhanAccount account);
  void set_token_lifetime(std::chrono::seconds lifetime);
  void set_expiry_form(ExpiryForm form);
  void set_token_form(TokenForm form);
  void set_reply_client_id(std::optional<std::string> client_id);
  void set_fault(FakeDhanRoute route, FakeDhanFault fault);
  [[nodiscard]] FakeDhanFault fault(FakeDhanRoute route) const;

  // "http://127.0.0.1:<port>", and the three endpoints the back end is pointed at.
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::string login_url() const;
  [[nodiscard]] std::string rest_base_url() const;
  [[nodiscard]] std::string scrip_master_url() const;
  // "ws://127.0.0.1:<port>".
  [[nodiscard]] std::string market_feed_url() const;
  [[nodiscard]] FakeMarketFeed& market_feed();
  [[nodiscard]] FakeServer& server();
  [[nodiscard]] FakeDhanCharts& charts();
  [[nodiscard]] FakeDhanQuotes& quotes();

  // The REST API below /v2 (paths as the client writes them, "/orders").
  void on_rest(std::string method, std::string path, FakeReply reply);
  void enqueue_rest(std::string method, std::string path, FakeReply reply);
  // One-time replies of the login and profile endpoints, served before the fake's own.
  void enqueue_login(FakeReply reply);
  void enqueue_profile(FakeReply reply);
  // The scrip master's standing reply (the generated file until this is called).
  void serve_scrip_master(FakeReply reply);

  // The token of the last successful login (empty before one).
  [[nodiscard]] std::string access_token() const;
  // Counts: logins answered with a token, logins refused (a wrong identity or shape), profile
  // requests, scrip-master downloads, REST requests under /v2 but the profile, and those of them
  // refused for their headers.
  [[nodiscard]] std::size_t logins() const;
  [[nodiscard]] std::size_t login_refusals() const;
  [[nodiscard]] std::size_t profile_checks() const;
  [[nodiscard]] std::size_t scrip_master_downloads() const;
  // The account's order book, trade book and positions.
  [[nodiscard]] FakeDhanBook& book();
  // The order-update WebSocket (fake_order_feed.h) at kOrderFeedPath.
  [[nodiscard]] FakeDhanOrderFeed& order_feed();
  // The order engine over the account's books (fake_orders.h).
  [[nodiscard]] FakeDhanOrderEngine& orders();
  // "ws://127.0.0.1:<port>/order-feed".
  [[nodiscard]] std::string order_feed_url() const;
  // Every later reply of one book starts after `delay` (0: at once).
  void delay_book(FakeDhanBookKind kind, std::chrono::milliseconds delay);
  // GET requests of one book answered so far (the one-order route counts as the order book).
  [[nodiscard]] std::size_t book_reads(FakeDhanBookKind kind) const;
  [[nodiscard]] std::size_t rest_requests() const;
  [[nodiscard]] std::size_t rest_refusals() const;
  // Requests to one path (the whole path, "/v2/orders"), in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests_to(std::string_view path) const;

  // Dhan's error body: {"errorCode", "errorMessage", "errorType": "Invalid_Authentication"}.
  [[nodiscard]] static FakeReply error_reply(int status, std::string_view code,
                                             std::string_view message);

  struct State;

 private:
  FakeDhanCharts charts_;  // outlives the server that calls it
  FakeDhanQuotes quotes_;  // the same
  std::shared_ptr<State> s_;
  std::unique_ptr<FakeServer> server_;
  std::unique_ptr<FakeDhanOrderFeed> order_feed_;
  std::unique_ptr<FakeMarketFeed> market_feed_;
  std::unique_ptr<FakeDhanOrderEngine> orders_;
};

}  // namespace testing::fakes::dhan
