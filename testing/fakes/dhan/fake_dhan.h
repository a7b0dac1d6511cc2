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
//     and is scripted with `on_rest` (standing) and `enqueue_rest` (one-time); GET /v2/orders
//     starts as an empty order book;
//   - POST /v2/charts/historical and /v2/charts/intraday: generated candles with their faults
//     (fake_charts.h, `charts()`).
// Every request is recorded (method, path, query, headers, body, arrival: `server()`).
//
// Faults: FakeReply covers any status and body, delays, stalls, slow and cut bodies and dropped
// connections (`enqueue_login`, `enqueue_profile`, `enqueue_rest`, `serve_scrip_master`);
// `account()` can be changed before a login (another client id, an inactive data plan).
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "foundation/src/runtime/clock.h"
#include "testing/fakes/dhan/fake_charts.h"
#include "testing/fakes/fake_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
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

enum class ExpiryForm { Offset, Utc, NaiveIndian };

struct FakeDhanOptions {
  FakeDhanAccount account;
  // The clock the TOTP check and the token expiry read (the test's clock).
  std::shared_ptr<const foundation::runtime::Clock> clock = foundation::runtime::system_clock();
  std::chrono::seconds token_lifetime = std::chrono::hours(24);
  ExpiryForm expiry_form = ExpiryForm::Offset;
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

  // "http://127.0.0.1:<port>", and the three endpoints the back end is pointed at.
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::string login_url() const;
  [[nodiscard]] std::string rest_base_url() const;
  [[nodiscard]] std::string scrip_master_url() const;
  [[nodiscard]] FakeServer& server();
  [[nodiscard]] FakeDhanCharts& charts();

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
  // Counts: logins answered with a token, profile requests, scrip-master downloads.
  [[nodiscard]] std::size_t logins() const;
  [[nodiscard]] std::size_t profile_checks() const;
  [[nodiscard]] std::size_t scrip_master_downloads() const;
  // Requests to one path (the whole path, "/v2/orders"), in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests_to(std::string_view path) const;

  // Dhan's error body: {"errorCode", "errorMessage", "errorType": "Invalid_Authentication"}.
  [[nodiscard]] static FakeReply error_reply(int status, std::string_view code,
                                             std::string_view message);

  struct State;

 private:
  static FakeReply generated_reply();
  FakeDhanCharts charts_;  // outlives the server that calls it
  std::shared_ptr<State> s_;
  std::unique_ptr<FakeServer> server_;
};

}  // namespace testing::fakes::dhan
