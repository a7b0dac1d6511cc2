/*
 * Builds a broker's sign-in and REST endpoints on top of a FakeServer. The login page issues
 * one-time codes, the token exchange turns a code into an access token, and a guard checks the
 * authorization header of API calls against the accepted tokens. FakeFyers::State holds the
 * account, codes, tokens and keys behind one mutex, shared by the handlers on the server's side
 * and the methods the test calls. The free functions at the end build replies, well-formed or
 * deliberately broken, that a test can install with on_rest or enqueue_rest.
 */
#include "testing/fakes/fyers/fake_fyers.h"

#include "foundation/src/crypto/base64.h"
#include "foundation/src/crypto/crypto.h"
#include "foundation/src/fs/fs.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/url.h"

#include <filesystem>
#include <mutex>
#include <set>

namespace testing::fakes::fyers {

namespace net = foundation::net;
using nlohmann::json;

struct FakeFyers::State {
  FakeFyersAccount account;
  mutable std::mutex mu;
  // The tokens accepted now, whether exchanged or added by the test. issued_tokens is the history
  // of exchanged ones and survives a revocation.
  std::set<std::string> tokens;
  bool refuse_sign_ins = false;
  FakeFyersTokenShape shape;
  std::optional<std::string> profile_client;
  // Every code issued, in order; unused_codes holds those not yet exchanged.
  std::vector<std::string> codes;
  std::set<std::string> unused_codes;
  std::vector<std::string> issued_tokens;
  // The transparent comparison lets accepts_hsm_key look up a string_view without building a
  // string.
  std::set<std::string, std::less<>> hsm_keys;
  std::uint64_t sequence = 0;
};

namespace {

// Paths outside these two prefixes pass the guard without a token.
bool under_fyers_api(std::string_view path) {
  return path.starts_with("/api/v3/") || path.starts_with("/data/");
}

// The sign-in's own calls: the browser page and the token exchange carry no access token.
bool signs_in(std::string_view path) {
  return path == "/api/v3/generate-authcode" || path == "/api/v3/validate-authcode";
}

// Copies the path and query out of the request, so the call can outlive it. An absent query stays
// nullopt instead of becoming an empty string.
FyersRestCall call_of(const net::Request& r, std::chrono::steady_clock::time_point arrived) {
  return {r.method,
          std::string(r.path()),
          r.query() ? std::optional<std::string>(std::string(*r.query())) : std::nullopt,
          r.headers,
          r.body,
          arrived};
}

FakeReply json_reply(const json& body, int status) {
  return FakeReply::json(foundation::json::write(body), status);
}

std::string random_hex() {
  auto id = foundation::crypto::Uuid::random_v4();
  // Falls back to a fixed "0" when no identifier can be generated.
  return id ? id->to_hex() : std::string("0");
}

// The login page: the published URL's pairs, then the redirect with a code or an error.
FakeReply login_page(FakeFyers::State& s, const net::Request& r) {
  const auto pairs = net::parse_query(r.query().value_or(""));
  std::lock_guard lk(s.mu);
  // The pairs are compared by position, so a reordered, missing or extra parameter is refused. The
  // size test comes first and makes the indexing valid.
  const bool sound = pairs.size() == 4 && pairs[0].first == "client_id" &&
                     pairs[0].second == s.account.app_id && pairs[1].first == "redirect_uri" &&
                     pairs[1].second == s.account.redirect_uri &&
                     pairs[2].first == "response_type" && pairs[2].second == "code" &&
                     pairs[3].first == "state" && !pairs[3].second.empty();
  if (!sound) return fyers_error(-413, "Invalid request parameters", 400);
  net::QueryPairs back;
  // A refused sign-in is still a 302 to the redirect URI, with the error in its query, and issues
  // no code.
  if (s.refuse_sign_ins) {
    back = {{"s", "error"}, {"code", "-413"}, {"message", "User cancelled"}};
  } else {
    std::string code = "fake-auth-code-" + random_hex();
    s.codes.push_back(code);
    s.unused_codes.insert(code);
    back = {{"s", "ok"}, {"code", "200"}, {"auth_code", std::move(code)}};
  }
  // Sent back on both outcomes, so the caller can match the redirect to its request.
  back.emplace_back("state", pairs[3].second);
  // A redirect URI ending in /cb continues with ?s=ok, one ending in /cb?x=1 with &s=ok.
  const char joiner = s.account.redirect_uri.find('?') == std::string::npos ? '?' : '&';
  FakeReply reply = FakeReply::status_only(302);
  reply.headers.set("Location", s.account.redirect_uri + joiner + net::form_encode_pairs(back));
  return reply;
}

// The token exchange: the sample's keys, the app's hash, a code issued and not yet used.
FakeReply validate_authcode(FakeFyers::State& s, const net::Request& r) {
  auto body = foundation::json::parse(r.body);
  if (!body || !body->is_object() || body->size() != 3) {
    return fyers_error(-50, "Invalid input", 400);
  }
  const auto sample = foundation::json::parse(fixture("validate_authcode_request.json"));
  // The required keys come from the sample request, and each must be a string in the body.
  for (const auto& [key, value] : sample->items()) {
    if (!body->contains(key) || !(*body)[key].is_string()) {
      return fyers_error(-50, "Invalid input", 400);
    }
  }
  std::lock_guard lk(s.mu);
  // The expected value is the SHA-256 hex of the id and secret joined by a colon, as in
  // APP:SECRET. A wrong grant type gets the same error as a wrong hash.
  const auto hash = foundation::crypto::sha256_hex(s.account.app_id + ":" + s.account.app_secret);
  if ((*body)["grant_type"] != "authorization_code" || (*body)["appIdHash"] != hash) {
    return fyers_error(-371, "Invalid appIdHash", 400);
  }
  const std::string code = (*body)["code"];
  // Erasing both checks and spends the code: it yields 1 the first time and 0 after that. The lock
  // keeps two concurrent exchanges from both succeeding, and a wrong hash returns earlier without
  // spending the code.
  if (s.unused_codes.erase(code) == 0) return fyers_error(-413, "Invalid auth code", 400);
  json claims = json::object();
  // Without with_exp the claim is left out altogether. With it, the test's own value is used, or
  // else now plus 86,400 seconds, one day ahead.
  if (s.shape.with_exp) {
    claims["exp"] = s.shape.exp.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count() +
                                         86'400);
  }
  if (s.shape.with_hsm_key) {
    std::string key = "fake-hsm-key-" + random_hex();
    // Registered as it is issued, so accepts_hsm_key knows the key inside each such token.
    // Revoking access tokens does not remove it.
    s.hsm_keys.insert(key);
    claims["hsm_key"] = std::move(key);
  }
  claims["fy_id"] = s.account.client_id;
  // Keeps tokens distinct: two exchanges in the same second without an hsm_key would otherwise
  // carry equal claims and give the same text.
  claims["seq"] = ++s.sequence;
  std::string token = fyers_access_token(claims);
  s.tokens.insert(token);
  s.issued_tokens.push_back(token);
  return fyers_ok({{"access_token", token}, {"refresh_token", "fake-refresh-" + random_hex()}});
}

}  // namespace

FakeFyers::FakeFyers(FakeFyersAccount account)
    : s_(std::make_shared<State>()), server_(std::make_unique<FakeServer>()) {
  s_->account = std::move(account);
  // The handlers capture the shared state, not this object, because they run on the server's side.
  // The guard answers before any route, so an unknown API path without a valid token gets 401, not
  // 404.
  server_->guard([s = s_](const net::Request& r) -> std::optional<FakeReply> {
    const auto path = r.path();
    if (!under_fyers_api(path) || signs_in(path)) return std::nullopt;
    const auto given = r.headers.get("authorization");
    if (!given) return fyers_auth_refusal();
    std::lock_guard lk(s->mu);
    // The whole header must match. For app id APP and token T that is APP:T, except on
    // /data/symbol-token, which expects the bare T.
    for (const auto& token : s->tokens) {
      const std::string expected =
          path == "/data/symbol-token" ? token : s->account.app_id + ":" + token;
      if (*given == expected) return std::nullopt;
    }
    return fyers_auth_refusal();
  });
  server_->on("GET", "/api/v3/generate-authcode",
              [s = s_](const net::Request& r) { return login_page(*s, r); });
  server_->on("POST", "/api/v3/validate-authcode",
              [s = s_](const net::Request& r) { return validate_authcode(*s, r); });
  server_->on("GET", "/api/v3/profile", [s = s_](const net::Request&) {
    std::lock_guard lk(s->mu);
    // The override lets a test have the profile report another client than the account's.
    return fyers_ok({{"data",
                      {{"fy_id", s->profile_client.value_or(s->account.client_id)},
                       {"name", "FAKE TRADER"},
                       {"email_id", "trader@example.com"}}}});
  });
  // Ten rows with ids 1 to 10 and zero amounts. The reply is built once here and copied for each
  // request, until on_rest replaces it.
  json rows = json::array();
  int id = 1;
  for (const auto* title :
       {"Total Balance", "Utilized Amount", "Clear Balance", "Realized Profit and Loss",
        "Collaterals", "Fund Transfer", "Receivables", "Adhoc Limit", "Limit at start of the day",
        "Available Balance"}) {
    rows.push_back({{"id", id++}, {"title", title}, {"equityAmount", 0}, {"commodityAmount", 0}});
  }
  server_->on("GET", "/api/v3/funds", fyers_ok({{"fund_limit", rows}}));
  server_->on("GET", "/api/v3/holdings", fyers_ok({{"holdings", json::array()}}));
  server_->on("GET", "/api/v3/tradebook", fyers_ok({{"tradeBook", json::array()}}));
}

FakeFyers::~FakeFyers() = default;

const FakeFyersAccount& FakeFyers::account() const {
  return s_->account;
}
std::string FakeFyers::base_url() const {
  return server_->base_url();
}
std::string FakeFyers::api_url() const {
  return server_->base_url() + "/api/v3";
}
std::string FakeFyers::data_url() const {
  return server_->base_url() + "/data";
}
std::string FakeFyers::ws_url(std::string_view path) const {
  return server_->ws_url(path);
}
FakeServer& FakeFyers::server() {
  return *server_;
}

// Makes a token valid without a sign-in; it does not appear in issued_tokens.
void FakeFyers::accept_access_token(std::string token) {
  std::lock_guard lk(s_->mu);
  s_->tokens.insert(std::move(token));
}

// Checks only the joined form, so APP:T passes and a bare T does not.
bool FakeFyers::accepts_authorization(std::string_view value) const {
  std::lock_guard lk(s_->mu);
  for (const auto& token : s_->tokens) {
    if (value == s_->account.app_id + ":" + token) return true;
  }
  return false;
}

void FakeFyers::accept_hsm_key(std::string key) {
  std::lock_guard lk(s_->mu);
  s_->hsm_keys.insert(std::move(key));
}

bool FakeFyers::accepts_hsm_key(std::string_view key) const {
  std::lock_guard lk(s_->mu);
  return s_->hsm_keys.contains(key);
}

// Later API calls get 401 until a token is accepted again. Codes not yet used can still be
// exchanged for a new one.
void FakeFyers::revoke_access_tokens() {
  std::lock_guard lk(s_->mu);
  s_->tokens.clear();
}

// The login page both compares requests with this URI and redirects to it.
void FakeFyers::register_redirect_uri(std::string uri) {
  std::lock_guard lk(s_->mu);
  s_->account.redirect_uri = std::move(uri);
}

// Affects the login page alone; codes issued earlier can still be exchanged.
void FakeFyers::refuse_sign_ins(bool refuse) {
  std::lock_guard lk(s_->mu);
  s_->refuse_sign_ins = refuse;
}

// Applies to tokens issued from now on; earlier ones keep their claims.
void FakeFyers::shape_tokens(FakeFyersTokenShape shape) {
  std::lock_guard lk(s_->mu);
  s_->shape = shape;
}

void FakeFyers::profile_client(std::string client_id) {
  std::lock_guard lk(s_->mu);
  s_->profile_client = std::move(client_id);
}

std::vector<std::string> FakeFyers::issued_codes() const {
  std::lock_guard lk(s_->mu);
  return s_->codes;
}

std::vector<std::string> FakeFyers::issued_tokens() const {
  std::lock_guard lk(s_->mu);
  return s_->issued_tokens;
}

void FakeFyers::on_rest(std::string method, std::string path, FakeReply reply) {
  server_->on(std::move(method), std::move(path), std::move(reply));
}

void FakeFyers::on_rest(std::string method, std::string path,
                        std::function<FakeReply(const FyersRestCall&)> responder) {
  server_->on(std::move(method), std::move(path),
              [responder = std::move(responder)](const net::Request& r) {
                // The instant here is when the responder runs. rest_calls reports when the request
                // was read, which is earlier.
                return responder(call_of(r, std::chrono::steady_clock::now()));
              });
}

void FakeFyers::enqueue_rest(std::string method, std::string path, FakeReply reply) {
  server_->enqueue(std::move(method), std::move(path), std::move(reply));
}

// Includes sign-in calls and calls the guard refused, because the server records a request before
// answering it.
std::vector<FyersRestCall> FakeFyers::rest_calls() const {
  std::vector<FyersRestCall> out;
  for (const auto& recorded : server_->recorded_requests()) {
    out.push_back(call_of(recorded.request, recorded.arrived));
  }
  return out;
}

std::vector<FyersRestCall> FakeFyers::rest_calls(std::string_view path) const {
  std::vector<FyersRestCall> out;
  for (const auto& recorded : server_->recorded_requests()) {
    // Compares the path without its query, and exactly.
    if (recorded.request.path() == path) out.push_back(call_of(recorded.request, recorded.arrived));
  }
  return out;
}

// The given members are laid over the three defaults, so a member named code or message replaces
// the default. Anything but an object is ignored. The code in the body stays 200 whatever the HTTP
// status, unless a member replaces it.
FakeReply fyers_ok(json members, int status) {
  json body = {{"code", 200}, {"message", ""}, {"s", "ok"}};
  if (members.is_object()) {
    for (auto& [key, value] : members.items()) body[key] = value;
  }
  return json_reply(body, status);
}

// The code goes into the body and is independent of the HTTP status: the refusal below pairs -16
// with 401.
FakeReply fyers_error(int code, std::string message, int status) {
  return json_reply({{"code", code}, {"message", std::move(message)}, {"s", "error"}}, status);
}

FakeReply fyers_auth_refusal() {
  return fyers_error(-16, "Could not authenticate the user", 401);
}

// Sends the body as given, without adding code, message or s.
FakeReply fyers_without_status(json body, int status) {
  return json_reply(body, status);
}

FakeReply fyers_html_502() {
  return FakeReply::html(
      "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad "
      "Gateway</h1></center></body></html>",
      502);
}

FakeReply fyers_cut_off(json body) {
  auto reply = json_reply(body, 200);
  // The head still announces the full length, so the client sees a body that ends early: of 41
  // bytes, 20 are sent before the close.
  reply.drop_after_bytes = reply.body.size() / 2;
  return reply;
}

FakeReply fyers_stall() {
  FakeReply reply;
  reply.stall = true;
  return reply;
}

FakeReply fyers_dropped() {
  FakeReply reply;
  reply.drop = true;
  return reply;
}

FakeReply fyers_closed_after(FakeReply reply) {
  // A cut point equal to the length sends the whole body and then closes the connection, which
  // would otherwise stay open for another request. The text must be in body, since shared_body is
  // not measured here.
  reply.drop_after_bytes = reply.body.size();
  return reply;
}

// Several replies may carry the same gate; one open() then releases them together.
FakeReply fyers_held(FakeReply reply, std::shared_ptr<FakeGate> gate) {
  reply.gate = std::move(gate);
  return reply;
}

// Three base64url parts joined by dots, so a client can read the claims as it would from a JWT.
// The last part is a fixed text, not a signature computed over the first two.
std::string fyers_access_token(const json& claims) {
  namespace crypto = foundation::crypto;
  return crypto::base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
         crypto::base64url_encode(foundation::json::write(claims)) + "." +
         crypto::base64url_encode("fake-signature");
}

std::string fixture(std::string_view name) {
  auto text = foundation::fs::read_file(std::filesystem::path(HZ_FYERS_FIXTURES_DIR) / name);
  // A file that cannot be read gives an empty string.
  return text ? std::move(*text) : std::string();
}

}  // namespace testing::fakes::fyers
