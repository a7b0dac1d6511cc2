/*
 * Runs a login as a chain in which each step feeds the next: a code computed from the secret and
 * the clock obtains a first pair of credentials, that pair travels as headers on the second
 * request, and the second reply is merged with the configuration into a session. Both requests go
 * through one template, login_request, which checks headers, sends, parses and decodes by way of
 * the Decoder specialisations for the two reply structs. Failures are passed up as std::expected
 * values and the first one ends the chain, so a caller gets either a complete session or one
 * error.
 */
#include "revud-iri-diradad/src/auth/client.h"

#include "foundation/src/json/decode.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/url.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

namespace revud_iri_diradad::auth {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace fjson = foundation::json;
namespace flog = foundation::log;
namespace crypto = foundation::crypto;

namespace {

constexpr std::string_view kTarget = "revud_iri_diradad::auth::client";
using error::kBadHeaderValue;

// Data of the first reply. The pair is used for the second request's headers and is also kept in
// the session as login_token and login_sid.
struct LoginResponse {
  std::string token;
  std::string sid;
};

// Data of the second reply. The two optional feed URLs may be absent, in which case kotak_login
// picks a fallback for each.
struct ValidateResponse {
  std::string token;
  std::string sid;
  std::string rid;
  std::string base_url;
  std::string data_center;
  std::string ucc;
  std::optional<std::string> feed_url;
  std::optional<std::string> rt_url;
};

}  // namespace
}  // namespace revud_iri_diradad::auth

// A specialisation has to stand in a namespace enclosing the template, hence the break in
// revud_iri_diradad::auth; it must also come before login_request makes the compiler use it.
template <>
struct foundation::json::Decoder<revud_iri_diradad::auth::LoginResponse> {
  static std::expected<revud_iri_diradad::auth::LoginResponse, DecodeError> decode(const Value& v) {
    revud_iri_diradad::auth::LoginResponse r;
    // Fields are read straight into r, which is returned only when the whole record succeeded, so
    // a half-filled struct never gets out.
    auto done = v.record({.name = "struct LoginResponse"}, required("token", r.token),
                         required("sid", r.sid));
    if (!done) return std::unexpected(done.error());
    return r;
  }
};

template <>
struct foundation::json::Decoder<revud_iri_diradad::auth::ValidateResponse> {
  static std::expected<revud_iri_diradad::auth::ValidateResponse, DecodeError> decode(
      const Value& v) {
    revud_iri_diradad::auth::ValidateResponse r;
    auto done =
        v.record({.name = "struct ValidateResponse"}, required("token", r.token),
                 required("sid", r.sid), required("rid", r.rid), required("baseUrl", r.base_url),
                 required("dataCenter", r.data_center), required("ucc", r.ucc),
                 optional("feedUrl", r.feed_url), optional("rtUrl", r.rt_url));
    if (!done) return std::unexpected(done.error());
    return r;
  }
};

namespace revud_iri_diradad::auth {

namespace {

// After each replacement pos moves past the inserted text, so the loop ends even when `to`
// contains `from`. `from` must not be empty, since an empty string matches at every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string to_websocket(std::string url) {
  return replace_all(replace_all(std::move(url), "https://", "wss://"), "http://", "ws://");
}

// substr shortens the count when s is shorter than p, so a short string compares unequal and does
// not throw.
bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// A URL of the given secure scheme, or of the plain one towards a loopback host.
bool secure_url(std::string_view url, std::string_view secure, std::string_view plain) {
  if (starts_with(url, secure)) return true;
  return starts_with(url, plain) && net::url_host_is_loopback(url);
}

// A header that only one of the two steps sends.
struct Extra {
  std::string name;
  std::string value;
};

// Headers of both login requests in order; every value checked before anything is sent.
std::expected<net::Headers, KotakError> login_headers(const KotakConfig& config,
                                                      const std::vector<Extra>& extra) {
  // The messages name the offending header but leave out its value, because the value is a
  // credential.
  if (!error::kotak_header_value_valid(config.consumer_key)) {
    return std::unexpected(
        KotakError::auth("invalid Authorization header: " + std::string(kBadHeaderValue)));
  }
  if (!error::kotak_header_value_valid(config.neo_fin_key)) {
    return std::unexpected(
        KotakError::auth("invalid neo-fin-key header: " + std::string(kBadHeaderValue)));
  }
  net::Headers h;
  h.add("content-type", "application/json");
  h.add("Authorization", config.consumer_key);
  h.add("neo-fin-key", config.neo_fin_key);
  for (const auto& e : extra) {
    if (!net::valid_header_name(e.name)) {
      return std::unexpected(
          KotakError::auth("invalid header name " + e.name + ": invalid HTTP header name"));
    }
    if (!error::kotak_header_value_valid(e.value)) {
      return std::unexpected(
          KotakError::auth("invalid " + e.name + " header: " + std::string(kBadHeaderValue)));
    }
    h.add(e.name, e.value);
  }
  return h;
}

// One login request: transport, JSON (before the status, so an HTML page fails here), status,
// `data`, then the record.
template <class T>
rt::Task<std::expected<T, KotakError>> login_request(const KotakLoginClient& client,
                                                     std::string path, std::vector<Extra> extra,
                                                     std::string body) {
  // client is held by reference, so the caller must keep it alive until the task has finished;
  // kotak_login does so by owning its client and awaiting at once. The errors made below carry the
  // bare cause, and kotak_login puts the name of the failed step in front.
  auto headers = login_headers(client.config, extra);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  if (!client.client) co_return std::unexpected(KotakError::kotak("no HTTP client available"));
  net::HttpRequest req("POST", client.login_base_url + path);
  req.headers = std::move(*headers);
  req.body = std::move(body);
  auto response = co_await client.client->send(std::move(req));
  if (!response) co_return std::unexpected(KotakError::kotak(response.error().message));
  auto doc = foundation::json::parse(response->body);
  if (!doc) co_return std::unexpected(KotakError::kotak(doc.error().message));
  // A 404 with a JSON body gives "Kotak API returned 404 Not Found"; what the body itself says is
  // not passed on.
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(KotakError::kotak("Kotak API returned " +
                                                std::to_string(response->status) + " " +
                                                std::string(net::reason_phrase(response->status))));
  }
  // Tested before the subscript, so a reply such as [] or {} is reported as a missing field and
  // never reaches the decoder.
  if (!doc->is_object() || !doc->contains("data")) {
    co_return std::unexpected(KotakError::kotak("missing data field in Kotak response"));
  }
  auto record = fjson::decode_json<T>((*doc)["data"]);
  if (!record) {
    co_return std::unexpected(
        KotakError::kotak("invalid Kotak response data: " + record.error().text()));
  }
  co_return std::move(*record);
}

std::string compact(const nlohmann::ordered_json& body) {
  return fjson::write(body);
}

}  // namespace

// Reads the URL and the time-out out of config first and moves it into the client only afterwards;
// the moves must stay behind those reads.
KotakLoginClient new_kotak_login_client(KotakConfig config,
                                        std::shared_ptr<const rt::Clock> clock) {
  KotakLoginClient c;
  c.login_base_url =
      config.login_base_url ? *config.login_base_url : std::string(kDefaultKotakLoginUrl);
  net::HttpClientOptions options;
  options.timeout = config.timeouts.login;
  options.max_response_bytes = std::size_t{4} << 20;  // login replies are a few hundred bytes
  auto http = net::HttpClient::create(options);
  // The second attempt is made without options, so neither the login time-out nor the cap of 4 <<
  // 20 = 4,194,304 bytes set above is passed to it.
  if (!http) http = net::HttpClient::create();
  if (http) c.client = std::move(*http);
  c.config = std::move(config);
  c.clock = std::move(clock);
  return c;
}

// Takes the client by value, so the coroutine owns it and the config reference below stays valid
// across both awaits. client.clock must be set, as it is dereferenced for the code.
rt::Task<std::expected<KotakSession, KotakError>> kotak_login(KotakLoginClient client) {
  const KotakConfig& config = client.config;
  // 1.
  flog::info(kTarget, "Kotak login started",
             {flog::text("ucc", config.ucc), flog::text("environment", config.environment)});
  // 2.
  auto code = kotak_generate_totp(config.totp_secret, *client.clock);
  // Nothing has been sent yet, so the key's or clock's error goes out without a step name in
  // front.
  if (!code) co_return std::unexpected(std::move(code.error()));
  // 3. A record, so the members go out in this order.
  nlohmann::ordered_json login_body;
  login_body["mobileNumber"] = config.mobile_number;
  login_body["ucc"] = config.ucc;
  login_body["totp"] = *code;
  auto login = co_await login_request<LoginResponse>(client, "/login/1.0/tradeApiLogin", {},
                                                     compact(login_body));
  // Stands before the result check so that the failing path wipes this string too.
  crypto::wipe(*code);
  if (!login) {
    flog::error(kTarget, "Kotak TOTP login failed", {});
    co_return std::unexpected(
        KotakError::auth("tradeApiLogin failed: " + error::kotak_error_display(login.error())));
  }
  flog::register_secret(login->token);
  flog::register_secret(login->sid);
  // 4.
  flog::info(kTarget, "Kotak TOTP login succeeded, proceeding to MPIN validate", {});
  // 5.
  nlohmann::ordered_json validate_body;
  validate_body["mpin"] = config.mpin;
  // Copies, because the session takes over the originals at the end. Coming from a reply, the
  // values go through the same header check as the configured ones, and a bad one surfaces as
  // "tradeApiValidate failed: ".
  std::vector<Extra> extra{{"sid", login->sid}, {"Auth", login->token}};
  auto validate = co_await login_request<ValidateResponse>(
      client, "/login/1.0/tradeApiValidate", std::move(extra), compact(validate_body));
  if (!validate) {
    flog::error(kTarget, "Kotak MPIN validate failed", {});
    co_return std::unexpected(KotakError::auth("tradeApiValidate failed: " +
                                               error::kotak_error_display(validate.error())));
  }
  flog::register_secret(validate->token);
  flog::register_secret(validate->sid);
  flog::register_secret(validate->rid);
  // 6.
  std::string base_url = config.base_url_override ? *config.base_url_override : validate->base_url;
  // Done even when the reply brings its own order feed URL, so a base URL with an unknown scheme
  // always ends the login here.
  auto ws_base = websocket_url_from_base(base_url);
  if (!ws_base) co_return std::unexpected(std::move(ws_base.error()));
  // 7-8.
  std::string sfeed_url = validate->feed_url && !validate->feed_url->empty()
                              ? to_websocket(*validate->feed_url)
                              : config.default_sfeed_url;
  std::string order_feed_url = validate->rt_url && !validate->rt_url->empty()
                                   ? to_websocket(*validate->rt_url)
                                   : *ws_base + "/realtime";
  // The token and sid travel with every one of these: never in the clear beyond this machine.
  for (const auto& [url, secure, plain] :
       {std::tuple<const std::string&, std::string_view, std::string_view>{base_url, "https://",
                                                                           "http://"},
        {sfeed_url, "wss://", "ws://"},
        {order_feed_url, "wss://", "ws://"}}) {
    // An empty feed URL is no URL: its connect fails with its own message later.
    if (!url.empty() && !secure_url(url, secure, plain)) {
      // The empty case exempted above can only be sfeed_url with an empty default: an empty
      // base_url has already failed in websocket_url_from_base, and order_feed_url always has some
      // text.
      flog::error(kTarget, "Kotak returned an insecure session URL", {});
      co_return std::unexpected(KotakError::auth("Kotak returned an insecure session URL: " + url));
    }
  }
  // 9.
  flog::info(kTarget, "Kotak login completed successfully",
             {flog::text("ucc", validate->ucc), flog::text("base_url", base_url),
              flog::text("data_center", validate->data_center), flog::text("sfeed_url", sfeed_url),
              flog::text("order_feed_url", order_feed_url)});
  // 10.
  KotakSession s;
  // The moves come after the log event above, which still reads the URLs, the data center and the
  // ucc. Values from config are copied, since config belongs to the client.
  s.consumer_key = config.consumer_key;
  s.login_token = std::move(login->token);
  s.login_sid = std::move(login->sid);
  s.token = std::move(validate->token);
  s.sid = std::move(validate->sid);
  s.rid = std::move(validate->rid);
  s.base_url = std::move(base_url);
  s.sfeed_url = std::move(sfeed_url);
  s.order_feed_url = std::move(order_feed_url);
  s.data_center = std::move(validate->data_center);
  // The ucc of the reply is kept, not the configured one that the first request sent.
  s.ucc = std::move(validate->ucc);
  s.neo_fin_key = config.neo_fin_key;
  co_return s;
}

// --- TOTP

std::expected<TotpGenerator, KotakError> kotak_totp_from_secret(std::string_view secret) {
  auto key = crypto::base32_decode(secret);
  if (!key) {
    return std::unexpected(
        KotakError::auth("invalid TOTP secret: Could not decode base32 secret."));
  }
  // Sixteen bytes are the 128 bits named in the message. A secret of 16 Base32 characters carries
  // 16 * 5 = 80 bits, or 10 bytes, and is refused; one of 32 characters gives 20 bytes and passes.
  if (key->size() < 16) {
    // Counted before the wipe, while the key's size can still be relied on.
    const std::size_t bits = key->size() * 8;
    crypto::wipe(*key);
    return std::unexpected(KotakError::auth(
        "invalid TOTP parameters: The length of the shared secret MUST be at least 128 bits. " +
        std::to_string(bits) + " bits is not enough"));
  }
  return TotpGenerator(std::move(*key));
}

std::expected<std::string, KotakError> kotak_generate_totp(std::string_view secret,
                                                           const rt::Clock& clock) {
  auto generator = kotak_totp_from_secret(secret);
  if (!generator) return std::unexpected(std::move(generator.error()));
  const auto since_epoch = clock.now().time_since_epoch();
  // The raw count is tested, not the seconds: duration_cast cuts towards zero, so half a second
  // before the epoch would otherwise pass as second 0.
  if (since_epoch.count() < 0) {
    return std::unexpected(
        KotakError::auth("system clock error: the clock reads a time before the Unix epoch"));
  }
  // Fractions are dropped, so 59.9 s becomes 59, which lies in time step 59 / 30 = 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return generator->code_at(seconds);
}

// Builds the generator and discards it, so a key is accepted here under exactly the rules the
// login applies.
std::expected<void, KotakError> kotak_check_totp_secret(std::string_view secret) {
  auto generator = kotak_totp_from_secret(secret);
  if (!generator) return std::unexpected(std::move(generator.error()));
  return {};
}

std::expected<std::string, KotakError> websocket_url_from_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (starts_with(base, "https://")) return "wss://" + std::string(base.substr(8));
  if (starts_with(base, "http://")) return "ws://" + std::string(base.substr(7));
  return std::unexpected(KotakError::auth("unsupported base URL scheme: " + std::string(base)));
}

}  // namespace revud_iri_diradad::auth
