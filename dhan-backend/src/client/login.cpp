/*
 * Carries out one Dhan login: it posts the client id, PIN and one-time code, checks the reply
 * field by field, proves the new token against the profile endpoint and only then publishes the
 * session. The session slot and its counter stay untouched until those checks have passed, so an
 * earlier failure leaves the previous session in place. Each refusal ends the coroutine at once
 * with its own text. The caller must hold the login lock, as nothing here stops two logins from
 * overlapping.
 */
#include "dhan-backend/src/client/login.h"

#include "dhan-backend/src/limits/limits.h"
#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/url.h"
#include "foundation/src/time/time.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

namespace dhan_backend::client {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace ftime = foundation::time;
using nlohmann::json;
using LoginResult = std::expected<DhanSession, std::string>;

namespace {

// The limit itself is refused: at 10:00:00 a token that ends at 10:00:30 is too short, one that
// ends at 10:00:31 is accepted.
constexpr auto kExpiryMargin = std::chrono::seconds(30);

LoginResult refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// `dhanClientId` as text: a string as it is, a number as its decimal text, else empty.
std::string client_id_of(const json& reply) {
  if (!reply.is_object()) return {};
  const auto it = reply.find("dhanClientId");
  if (it == reply.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Tested before the signed case because nlohmann's `is_number_integer` is also true for unsigned
  // values; this order keeps ids above the signed 64-bit range intact. A fractional number falls
  // through to the empty text.
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return {};
}

bool success(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace

// A text with its own offset is taken as it stands. One without, such as a time of 15:30:00, is
// read at the Indian offset and becomes 10:00 UTC. If the second pattern yields an offset after
// all, the text is refused.
std::optional<rt::SystemTime> dhan_parse_token_expiry(std::string_view text) {
  if (auto instant = ftime::parse_rfc3339(text)) return *instant;
  auto civil = ftime::parse_pattern(text, "%Y-%m-%dT%H:%M:%S%.f");
  if (!civil || civil->offset) return std::nullopt;
  auto instant = ftime::to_instant(civil->civil, ftime::kIstOffset);
  if (!instant) return std::nullopt;
  return *instant;
}

rt::Task<LoginResult> dhan_login(std::shared_ptr<const DhanClient> client) {
  const auto& settings = client->settings;
  // 1.
  if (client->token.is_cancelled()) co_return refuse(kLoginStoppingText);
  // 2-3. The generator wipes its key when it goes.
  foundation::crypto::WipedString code;
  {
    auto totp = lib::dhan_check_totp_key(settings.totp_secret);
    if (!totp) co_return std::unexpected(std::move(totp.error()));
    const auto now = client->clock->now();
    if (now < rt::SystemTime{}) co_return refuse(kLoginClockText);
    code = totp->code_at(ftime::unix_seconds(now));
    if (code.size() != 6) co_return refuse(kLoginClockText);
  }
  // 4. The PIN and the code travel in the query, as Dhan asks; the URL is never logged.
  foundation::crypto::WipedString url =
      settings.login_url + "?" +
      net::form_encode_pairs(
          {{"dhanClientId", settings.client_id}, {"pin", settings.pin}, {"totp", code}});
  // Wiped as soon as the next holder has been built, not at the end of the scope, because this
  // frame lives on through several network waits.
  foundation::crypto::wipe(code);
  net::HttpRequest login("POST", url);
  foundation::crypto::wipe(url);
  login.cancel = client->token;
  auto answered = co_await client->http.send(std::move(login));
  if (!answered) {
    // Both conditions are needed: a cancelled request counts as a cancelled login only if the back
    // end's own token fired, otherwise it is reported as a network failure.
    if (answered.error().kind == net::HttpError::Kind::Cancelled && client->token.is_cancelled()) {
      co_return refuse(kLoginCancelledText);
    }
    co_return refuse(kLoginNetworkText);
  }
  foundation::crypto::WipedString body = std::move(answered->body);
  // 5-6.
  if (!success(answered->status)) co_return refuse(kLoginRefusedText);
  auto reply = foundation::json::parse(body);
  foundation::crypto::wipe(body);
  if (!reply) co_return refuse(kLoginInvalidText);
  // 7-8.
  if (client_id_of(*reply) != settings.client_id) co_return refuse(kLoginOtherClientText);
  const auto token_it = reply->is_object() ? reply->find("accessToken") : reply->end();
  if (token_it == reply->end() || !token_it->is_string() ||
      token_it->get_ref<const std::string&>().empty()) {
    co_return refuse(kLoginNoTokenText);
  }
  foundation::crypto::WipedString token = token_it->get<std::string>();
  // The reply tree holds its own copy of the token, so that is cleared too. This must follow the
  // copy into `token`, and the registration with the log comes before any further request.
  foundation::crypto::wipe(token_it->get_ref<std::string&>());
  foundation::log::register_secret(token);
  // 9-10.
  std::optional<rt::SystemTime> expiry;
  if (auto it = reply->find("expiryTime"); it != reply->end() && it->is_string()) {
    expiry = dhan_parse_token_expiry(it->get_ref<const std::string&>());
  }
  if (!expiry) co_return refuse(kLoginBadExpiryText);
  if (*expiry <= client->clock->now() + kExpiryMargin) co_return refuse(kLoginExpiredText);
  // 11.
  auto slot = co_await limits::dhan_wait_path_slot(client->limits, "/profile");
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  // 12-13. Not raced against the token: the transport's limits apply.
  net::HttpRequest profile_request("GET", settings.rest_base_url + "/profile");
  // The token is passed by hand because it is not yet in the session slot, which is where
  // `dhan_send_request` would read it.
  profile_request.header("access-token", token);
  auto profile_reply = co_await client->http.send(std::move(profile_request));
  if (!profile_reply) co_return refuse(kProfileNetworkText);
  if (!success(profile_reply->status)) co_return refuse(kProfileRefusedText);
  auto profile = foundation::json::parse(profile_reply->body);
  if (!profile) co_return refuse(kProfileInvalidText);
  if (client_id_of(*profile) != settings.client_id) co_return refuse(kProfileOtherClientText);
  // 14.
  if (client->token.is_cancelled()) co_return refuse(kLoginCancelledText);
  // 15.
  const std::uint64_t generation = client->session_counter.fetch_add(1) + 1;
  // `fetch_add` returns the earlier value, so a counter at 4 gives generation 5. The sender
  // compares this number to tell whether the slot still holds the session a request started with.
  DhanSession session(std::move(token), generation, std::move(*profile), *expiry);
  {
    // Waits for requests that hold the read lock, so one in flight keeps its session until its
    // reply has been judged.
    auto write = co_await client->session->lock.write();
    client->session->value = session;
  }
  // Raised after the write lock is released, so a woken task can read the slot straight away.
  client->session_changed.notify_all();
  co_return session;
}

}  // namespace dhan_backend::client
