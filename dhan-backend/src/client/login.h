// dhan_backend::client login: signs in to Dhan with client id, PIN and a TOTP code and stores the
// session.
//
// In order, the first failure ending it with its text: the back end stopping ("Dhan backend is
// stopping"); the setup key (dhan_check_totp_key's texts); a clock before 1970 ("Check your
// system clock before Dhan login"); POST login_url?dhanClientId=..&pin=..&totp=.. with no body,
// raced against the back end's token ("Dhan login cancelled", "Dhan login network request
// failed"); a status outside 2xx ("Dhan PIN/TOTP login failed. Check credentials and system clock
// in broker settings."); a body that is not JSON ("Invalid Dhan login response"); another
// `dhanClientId` ("Dhan login returned a different client ID"; a number compares as its decimal
// text); no `accessToken` text ("Dhan login returned no access token"); `expiryTime` neither RFC
// 3339 nor "%Y-%m-%dT%H:%M:%S%.f" read as Indian time ("Invalid Dhan token expiry"), or not more
// than 30 s ahead ("Dhan returned an expired access token"); the rate slot of /profile; GET
// /profile with `access-token` ("Dhan profile request failed", "Dhan token profile validation
// failed", "Invalid Dhan profile response", "Dhan profile returned another client account");
// the token fired meanwhile ("Dhan login cancelled"). Then the session counter goes up by one,
// the session replaces the slot's under its write lock and `session_changed` is raised.
//
// The token is registered with the log redactor as soon as the reply is read; the TOTP key, the
// code and every copy of the token are wiped on every path. No URL or header is logged.
//
// Thread safety: callers serialise logins with the client's `login_lock`.
#pragma once

#include "dhan-backend/src/client/client.h"
#include "foundation/src/runtime/runtime.h"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace dhan_backend::client {

inline constexpr std::string_view kLoginStoppingText = "Dhan backend is stopping";
inline constexpr std::string_view kLoginClockText = "Check your system clock before Dhan login";
inline constexpr std::string_view kLoginCancelledText = "Dhan login cancelled";
inline constexpr std::string_view kLoginNetworkText = "Dhan login network request failed";
inline constexpr std::string_view kLoginRefusedText =
    "Dhan PIN/TOTP login failed. Check credentials and system clock in broker settings.";
inline constexpr std::string_view kLoginInvalidText = "Invalid Dhan login response";
inline constexpr std::string_view kLoginOtherClientText =
    "Dhan login returned a different client ID";
inline constexpr std::string_view kLoginNoTokenText = "Dhan login returned no access token";
inline constexpr std::string_view kLoginBadExpiryText = "Invalid Dhan token expiry";
inline constexpr std::string_view kLoginExpiredText = "Dhan returned an expired access token";
inline constexpr std::string_view kProfileNetworkText = "Dhan profile request failed";
inline constexpr std::string_view kProfileRefusedText = "Dhan token profile validation failed";
inline constexpr std::string_view kProfileInvalidText = "Invalid Dhan profile response";
inline constexpr std::string_view kProfileOtherClientText =
    "Dhan profile returned another client account";

// The instant of a login reply's `expiryTime`, or none.
[[nodiscard]] std::optional<foundation::runtime::SystemTime> dhan_parse_token_expiry(
    std::string_view text);

// Logs in and stores the new session (see the top); the session's copy on success.
[[nodiscard]] foundation::runtime::Task<std::expected<DhanSession, std::string>> dhan_login(
    std::shared_ptr<const DhanClient> client);

}  // namespace dhan_backend::client
