// A fake Kotak Neo trade API for tests: the login origin and a scripted REST surface on an
// ephemeral loopback port, built on the scriptable FakeServer.
//
// It behaves as a peer, not as a mirror of our client:
//   - POST /login/1.0/tradeApiLogin checks `Authorization` (the consumer key), `neo-fin-key`,
//     and the body's `mobileNumber`, `ucc` and `totp` against the account it was given, the code
//     at the fake's clock with one 30 s step either side; it answers {"data": {...}} with a fresh
//     view `token` and `sid`. A wrong key answers 401 with a JSON message; a wrong identity or
//     code answers 200 with Kotak's failure body and no `data`, as Kotak does;
//   - POST /login/1.0/tradeApiValidate checks the `sid` and `Auth` of the first reply (header
//     names in any case) and the `mpin`, and answers {"data": {...}} with the session `token`,
//     `sid`, `rid`, `baseUrl` (this fake), `dataCenter`, `ucc` and `feedUrl`/`rtUrl` pointing at
//     its own loopback endpoints (plain http, which the client turns into ws);
//   - GET /betafeed is the market feed (FakeSfeed, `sfeed()`);
//   - every other path is scripted with `on_rest` (standing) and `enqueue_rest` (one-time),
//     typically answered in Kotak's envelope with the published samples (`fixture`).
// Every request to the REST surface is recorded with its decoded jData (`rest_calls`), with the
// steady-clock instant it arrived.
//
// Faults: FakeReply covers any status and body, delays, stalls and dropped connections;
// `validate_edit` changes the MPIN reply's `data` (drop `rid`, change or drop the URLs);
// `enqueue_login`/`enqueue_validate` replace one login reply whole.
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/clock.h"
#include "testing/fakes/fake_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes::kotak {

class FakeSfeed;
class FakeOrderFeed;

struct FakeKotakAccount {
  std::string consumer_key = "ck-test-0001";
  std::string neo_fin_key = "neotradeapi";
  std::string mobile_number = "+919999900000";
  std::string ucc = "YX1AB";
  // RFC 6238's SHA-1 key, "12345678901234567890", in Base32.
  std::string totp_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  std::string mpin = "123456";
};

struct FakeKotakOptions {
  FakeKotakAccount account;
  // The clock the TOTP code is checked against (the test's clock).
  std::shared_ptr<const foundation::runtime::Clock> clock = foundation::runtime::system_clock();
};

struct RestCall {
  std::string method;
  std::string path;
  std::optional<std::string> query;
  foundation::net::Headers headers;
  std::string body;
  std::optional<nlohmann::json> jdata;  // the decoded `jData` form field, when there is one
  std::chrono::steady_clock::time_point arrived;
  // When its reply starts (the reply made, plus its delay); none while a responder still holds
  // it, and never for a stalled or gated one.
  std::optional<std::chrono::steady_clock::time_point> answered;
};

class FakeKotak {
 public:
  explicit FakeKotak(FakeKotakOptions options = {});
  ~FakeKotak();
  FakeKotak(const FakeKotak&) = delete;
  FakeKotak& operator=(const FakeKotak&) = delete;

  [[nodiscard]] const FakeKotakAccount& account() const;
  // The login origin and REST base: "http://127.0.0.1:<port>".
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] FakeServer& server();
  // The market feed at the `feedUrl` the MPIN validation names; it accepts the sid the last
  // validation issued.
  [[nodiscard]] FakeSfeed& sfeed();
  // The order feed at /realtime (FakeOrderFeed), checking the session its login issued.
  [[nodiscard]] FakeOrderFeed& order_feed();

  // The REST surface.
  void on_rest(std::string method, std::string path, FakeReply reply);
  // A standing reply made for each request from what it carries (called without the fake's
  // lock held; see fake_kotak_trading.h for the trading paths).
  void on_rest(std::string method, std::string path,
               std::function<FakeReply(const RestCall&)> responder);
  // Standing replies with Kotak's published samples: positions, order book, trades, holdings,
  // limits, margin check, order history, place, modify, cancel and the scrip-master file paths.
  void use_published_samples();
  // A responder for every path that starts with `prefix` and has no route of its own (such as
  // one order by number), recorded like the other calls.
  void on_rest_prefix(std::string method, std::string prefix,
                      std::function<FakeReply(const RestCall&)> responder);
  void enqueue_rest(std::string method, std::string path, FakeReply reply);
  [[nodiscard]] std::vector<RestCall> rest_calls() const;
  // Calls of one path, in arrival order.
  [[nodiscard]] std::vector<RestCall> rest_calls(std::string_view path) const;
  // Calls whose reply has not started yet (delayed or stalled), now; and the most there were at
  // once since the fake started.
  [[nodiscard]] std::size_t in_flight() const;
  [[nodiscard]] std::size_t max_in_flight() const;

  // Login faults.
  void enqueue_login(FakeReply reply);
  void enqueue_validate(FakeReply reply);
  void validate_edit(std::function<void(nlohmann::json& data)> edit);

  // What the last successful validation issued (empty before one).
  [[nodiscard]] std::string session_token() const;
  [[nodiscard]] std::string session_sid() const;
  [[nodiscard]] std::string session_rid() const;
  [[nodiscard]] std::string view_token() const;
  [[nodiscard]] std::string view_sid() const;

  struct State;

 private:
  void install_route(const std::string& method, const std::string& path);
  std::shared_ptr<State> s_;
  std::unique_ptr<FakeServer> server_;
  std::unique_ptr<FakeSfeed> sfeed_;
  std::unique_ptr<FakeOrderFeed> order_feed_;
};

// The text of a published Kotak sample (the fixtures folder beside this file).
[[nodiscard]] std::string fixture(std::string_view name);
// A sample as a JSON reply with the given status.
[[nodiscard]] FakeReply fixture_reply(std::string_view name, int status = 200);

}  // namespace testing::fakes::kotak
