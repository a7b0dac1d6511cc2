// revud_iri_diradad::auth client: the two-step Kotak login (TOTP, then MPIN) and the TOTP code.
//
// `kotak_login` posts the user's mobile number, client code and a fresh six-digit code to
// `/login/1.0/tradeApiLogin`, then the MPIN to `/login/1.0/tradeApiValidate` with the first
// reply's `sid` and `token`, and turns the second reply into a `KotakSession`. It has its own
// HTTP client (20 s per request, a setting) and its own reply handling, without the REST
// envelope rules. It never writes the shared session cell and never retries.
//
// The session's URLs must be https (REST) and wss (feeds); plain http or ws is accepted only for
// a loopback host, so a reply cannot make later requests carry the session in the clear. The
// tokens and identifiers are handed to the process log redactor the moment they arrive, and no
// log event of the login carries a credential.
//
// Thread safety: the functions keep no state; a KotakLoginClient is a copyable handle and may be
// used from any thread.
#pragma once

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/lib/config.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace revud_iri_diradad::auth {

struct KotakLoginClient {
  KotakConfig config;
  // The configuration's `login_base_url`, else Kotak's login origin.
  std::string login_base_url;
  // Absent only when no HTTP client could be built at all; the login then fails.
  std::optional<foundation::net::HttpClient> client;
  // The clock the TOTP code is taken from.
  std::shared_ptr<const foundation::runtime::Clock> clock;
};

// Cannot fail: a client with the login time-out, else one with default settings.
[[nodiscard]] KotakLoginClient new_kotak_login_client(
    KotakConfig config,
    std::shared_ptr<const foundation::runtime::Clock> clock = foundation::runtime::system_clock());

// Both login steps. Errors (Auth): the TOTP key's errors as they are; "tradeApiLogin failed: " or
// "tradeApiValidate failed: " followed by the inner error's display text; "unsupported base URL
// scheme: " + the base URL; "Kotak returned an insecure session URL: " + the URL.
[[nodiscard]] foundation::runtime::Task<std::expected<KotakSession, KotakError>> kotak_login(
    KotakLoginClient client);

// The login's code generator (RFC 6238, HMAC-SHA-1, 30 s steps, 6 digits; the key wiped when
// it goes).
using foundation::crypto::TotpGenerator;

// Decodes the Base32 key. Errors (Auth): "invalid TOTP secret: Could not decode base32 secret.";
// "invalid TOTP parameters: The length of the shared secret MUST be at least 128 bits. <n> bits
// is not enough".
[[nodiscard]] std::expected<TotpGenerator, KotakError> kotak_totp_from_secret(
    std::string_view secret);
// The code of the moment `clock` reads. Errors: the key's; Auth "system clock error: " + cause
// for a time before 1970.
[[nodiscard]] std::expected<std::string, KotakError> kotak_generate_totp(
    std::string_view secret,
    const foundation::runtime::Clock& clock = *foundation::runtime::system_clock());
// Success when kotak_totp_from_secret accepts the key; reads no clock.
[[nodiscard]] std::expected<void, KotakError> kotak_check_totp_secret(std::string_view secret);

// "https://h/p/" -> "wss://h/p", "http://h" -> "ws://h" (trailing '/' removed). Error (Auth):
// "unsupported base URL scheme: " + the trimmed URL for any other scheme (compared exactly).
[[nodiscard]] std::expected<std::string, KotakError> websocket_url_from_base(std::string_view base);

}  // namespace revud_iri_diradad::auth
