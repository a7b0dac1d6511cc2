// zerodha_backend::logging redaction: removes secrets from a text before it is logged or shown.
//
// Thread safety: pure; the three patterns are compiled once per process and shared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zerodha_backend::logging {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// `text` with, in this order:
//  1. every occurrence of every non-empty entry of `secrets` replaced by [REDACTED], in one pass
//     over the original text: at each position the longest secret that starts there wins, and a
//     redacted stretch grows over any secret that starts inside it and reaches further, so no
//     part of any secret survives (a short PIN inside a long token cannot leave the token's
//     remainder in the clear);
//  2. the query string of every http, https, ws and wss address removed (from its "?" on);
//  3. the rest of the line after "authorization" (any case), its ":" or "=" and blanks replaced
//     by [REDACTED];
//  4. the value after a credential name (api_key, access_token, token, pin, state, ...), its
//     optional quotes, ":" or "=" and blanks replaced by [REDACTED];
//  5. every control character (U+0000-U+001F, U+007F-U+009F) turned into one space;
//  6. Unicode white space trimmed from both ends.
// Invalid UTF-8 in `text` is read as U+FFFD. Never fails.
[[nodiscard]] std::string redact_secrets(std::string_view text,
                                         const std::vector<std::string>& secrets);

// Replaces every invalid UTF-8 sequence by U+FFFD.
[[nodiscard]] std::string sanitize_utf8(std::string_view bytes);

}  // namespace zerodha_backend::logging
