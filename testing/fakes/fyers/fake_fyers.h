// A fake Fyers API v3 for tests: the REST paths under /api/v3 and the data paths under /data on
// one ephemeral loopback port, built on the scriptable FakeServer. Tests point
// HALVEX_FYERS_API_URL at `api_url()` and HALVEX_FYERS_DATA_URL at `data_url()`.
//
// It behaves as a peer, not as a mirror of our client:
//   - every path under /api/v3 and /data checks `Authorization` as Fyers does,
//     "<app_id>:<access_token>" (the access token alone for /data/symbol-token), against the
//     tokens it accepts (`accept_access_token`); a wrong or missing one gets Fyers' refusal,
//     HTTP 401 {"code": -16, "message": "Could not authenticate the user", "s": "error"}. The
//     sign-in's own paths (/api/v3/generate-authcode, /api/v3/validate-authcode) carry no token;
//   - replies are scripted per method and path (the whole path, "/api/v3/orders/sync"): standing
//     ones with `on_rest`, one-time ones served first with `enqueue_rest`, usually in Fyers'
//     envelope (`fyers_ok`, `fyers_error`) and the faults below; an unscripted path answers 404;
//   - every request is recorded with its steady-clock arrival (`rest_calls`), also a refused one;
//   - the browser sign-in as Fyers runs it: GET /api/v3/generate-authcode is the login page, which
//     checks the query pairs of the published URL (`client_id` the app id, `redirect_uri` the
//     registered one, `response_type` "code", a non-empty `state`), else answers 400, and
//     redirects (302) to the redirect URI with `s`, `code`, `auth_code` and `state` (with `s`
//     "error" and no code while `refuse_sign_ins` is set); POST /api/v3/validate-authcode checks
//     the body against the published sample's keys, `appIdHash` (SHA-256 of
//     "<app_id>:<app_secret>") and that the code is one it issued and not yet used, and answers
//     an `access_token` shaped like a JWT whose claims carry `exp` and `hsm_key`
//     (`shape_tokens`), which it then accepts; GET /api/v3/profile answers `data.fy_id` (the
//     account's client id unless `profile_client` says otherwise); /funds answers the
//     `fund_limit` rows of Fyers' documentation, /holdings and /tradebook empty books. Scripted
//     replies (`enqueue_rest`, `on_rest`) go before these.
//
// Faults: any status; "s": "error" with a chosen code; a 2xx without "s"; an HTML 502 page; a
// body cut off; a stall; a connection dropped after the request was read; a kept-alive connection
// closed after its reply; a reply held until the test lets it go (FakeReply covers them,
// the helpers below name Fyers' forms).
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "foundation/src/net/http.h"
#include "testing/fakes/fake_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes::fyers {

struct FakeFyersAccount {
  std::string app_id = "XC4EOD1ZB6-100";
  std::string app_secret = "test-app-secret";
  std::string client_id = "XY01234";
  // The redirect URI registered with the app; `register_redirect_uri` changes it.
  std::string redirect_uri = "http://127.0.0.1:3000/api/auth/fyers/callback";
};

// What the token exchange's next tokens carry: `exp` (none: a day after the real now) unless
// left out, and an `hsm_key` unless left out.
struct FakeFyersTokenShape {
  std::optional<std::int64_t> exp;
  bool with_exp = true;
  bool with_hsm_key = true;
};

struct FyersRestCall {
  std::string method;
  std::string path;
  std::optional<std::string> query;
  foundation::net::Headers headers;
  std::string body;
  std::chrono::steady_clock::time_point arrived;
};

class FakeFyers {
 public:
  explicit FakeFyers(FakeFyersAccount account = {});
  ~FakeFyers();
  FakeFyers(const FakeFyers&) = delete;
  FakeFyers& operator=(const FakeFyers&) = delete;

  [[nodiscard]] const FakeFyersAccount& account() const;
  // "http://127.0.0.1:<port>", and the two bases beneath it.
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::string api_url() const;   // base + "/api/v3"
  [[nodiscard]] std::string data_url() const;  // base + "/data"
  // "ws://127.0.0.1:<port><path>", for the sockets later fakes serve here.
  [[nodiscard]] std::string ws_url(std::string_view path) const;
  [[nodiscard]] FakeServer& server();

  // Adds an access token the fake accepts (the tests' own; the token exchange adds its own).
  void accept_access_token(std::string token);
  // Accepts none from now on (a session Fyers has ended).
  void revoke_access_tokens();
  // Whether `value` is "<app_id>:<access_token>" with a token the fake accepts now.
  [[nodiscard]] bool accepts_authorization(std::string_view value) const;
  // Adds a market-data key the market socket accepts (the token exchange adds the `hsm_key` of
  // each token it issues); whether `key` is one.
  void accept_hsm_key(std::string key);
  [[nodiscard]] bool accepts_hsm_key(std::string_view key) const;

  // The sign-in's knobs (see the top).
  void register_redirect_uri(std::string uri);
  void refuse_sign_ins(bool refuse);
  void shape_tokens(FakeFyersTokenShape shape);
  void profile_client(std::string client_id);
  // The codes the login page handed out and the tokens the exchange issued, in order.
  [[nodiscard]] std::vector<std::string> issued_codes() const;
  [[nodiscard]] std::vector<std::string> issued_tokens() const;

  void on_rest(std::string method, std::string path, FakeReply reply);
  void on_rest(std::string method, std::string path,
               std::function<FakeReply(const FyersRestCall&)> responder);
  void enqueue_rest(std::string method, std::string path, FakeReply reply);

  // Every request, in arrival order; and those of one path.
  [[nodiscard]] std::vector<FyersRestCall> rest_calls() const;
  [[nodiscard]] std::vector<FyersRestCall> rest_calls(std::string_view path) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::unique_ptr<FakeServer> server_;
};

// {"code": 200, "message": "", "s": "ok"} with `members` added (an object).
[[nodiscard]] FakeReply fyers_ok(nlohmann::json members = nlohmann::json::object(),
                                 int status = 200);
// {"code": code, "message": message, "s": "error"}.
[[nodiscard]] FakeReply fyers_error(int code, std::string message, int status = 400);
// Fyers' refusal of a missing, wrong or ended token.
[[nodiscard]] FakeReply fyers_auth_refusal();
// A JSON body without "s" (status 200 unless given).
[[nodiscard]] FakeReply fyers_without_status(nlohmann::json body, int status = 200);
// The HTML page a gateway in front of Fyers answers with, status 502.
[[nodiscard]] FakeReply fyers_html_502();
// `body` promised whole and cut off halfway (the connection then closes).
[[nodiscard]] FakeReply fyers_cut_off(nlohmann::json body);
// Never answered.
[[nodiscard]] FakeReply fyers_stall();
// The connection closed once the request was read, without an answer.
[[nodiscard]] FakeReply fyers_dropped();
// `reply` whole on a connection kept alive (no "Connection: close"), which the fake then closes:
// the client learns only at its next request on it that it is gone.
[[nodiscard]] FakeReply fyers_closed_after(FakeReply reply);
// `reply` held until `gate` opens (for instance past a test's stop).
[[nodiscard]] FakeReply fyers_held(FakeReply reply, std::shared_ptr<FakeGate> gate);

// A token shaped like Fyers' (header, base64url claims, signature, dot-separated) over `claims`.
[[nodiscard]] std::string fyers_access_token(const nlohmann::json& claims);

// The text of a published Fyers sample (the fixtures folder beside this file).
[[nodiscard]] std::string fixture(std::string_view name);

}  // namespace testing::fakes::fyers
