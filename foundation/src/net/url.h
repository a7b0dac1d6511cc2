// foundation/net URL helpers: form encoding, query parsing and WHATWG host and URL parsing.
//
// Form encoding is the application/x-www-form-urlencoded byte serializer: ASCII letters, digits
// and `*-._` are kept, a space becomes `+`, every other byte becomes `%XX` (upper-case hex).
// Query parsing is the matching urlencoded parser: split on `&`, skip empty pieces, split each at
// its first `=`, `+` becomes a space, `%XX` escapes are decoded (a `%` not followed by two hex
// digits stays as it is), and invalid UTF-8 becomes U+FFFD. Parsing never fails.
//
// `parse_host` and `parse_url` follow the WHATWG URL rules for the special schemes (http, https,
// ws, wss): host names are lower-cased, IPv4 addresses in any of their numeric forms (decimal,
// 0-prefixed octal, 0x hex, fewer than four parts) are written in dotted decimal, IPv6 addresses
// are written compressed in brackets, and invalid hosts are refused. Host names with non-ASCII
// characters (which would need IDNA mapping) are refused; `xn--` labels are accepted when they
// are valid Punycode.
//
// Thread safety: every function is pure, except endpoint_from_environment, which reads the process
// environment.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace foundation::net {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// One component, form-encoded.
[[nodiscard]] std::string form_encode(std::string_view text);
// `name=value` pairs, each side form-encoded, joined by `&`, in the given order.
[[nodiscard]] std::string form_encode_pairs(const QueryPairs& pairs);

// Decodes `%XX` escapes; other bytes (and `%` without two hex digits) are kept. No `+` rule.
[[nodiscard]] std::string percent_decode(std::string_view text);
// Replaces every invalid UTF-8 sequence by U+FFFD (the WHATWG UTF-8 decoder's rule).
[[nodiscard]] std::string utf8_sanitize(std::string_view bytes);
// One form-encoded component decoded: `+` is a space, then `%XX`, then invalid UTF-8 replaced.
[[nodiscard]] std::string form_decode(std::string_view text);
// A query string (without the `?`) or form body parsed into pairs, in order.
[[nodiscard]] QueryPairs parse_query(std::string_view query);

struct UrlError {
  std::string message;  // "invalid host: ...", "invalid port: ...", ...
};

// A host as written in a special-scheme URL (no port), parsed and serialized: a lower-case
// domain, a dotted-decimal IPv4 address or a bracketed, compressed IPv6 address. Percent escapes
// in a domain are decoded first. Fails on an empty host, a forbidden code point, a malformed IP
// address, a domain ending in a number that is not a valid IPv4 address, or a non-ASCII name.
[[nodiscard]] std::expected<std::string, UrlError> parse_host(std::string_view input);

// A URL of a special scheme, split. The scheme is lower-cased, the host is parsed as above and
// the port is dropped when it is the scheme's default. The path, query and fragment are kept as
// written (not re-encoded, dot segments not removed), except that `\` in the path becomes `/`.
struct Url {
  std::string scheme;  // "http", "https", "ws" or "wss"
  std::string username;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;  // nullopt when absent or the default
  std::string path;                   // "/" when empty
  std::optional<std::string> query;   // without '?'
  std::optional<std::string> fragment;

  [[nodiscard]] std::uint16_t port_or_default() const;
  // The path and query as an HTTP request-target ("/a?b").
  [[nodiscard]] std::string target() const;
  // The host with brackets removed from an IPv6 address (for name resolution).
  [[nodiscard]] std::string host_for_connect() const;
  // True when the host is an IP address (no SNI is sent for those).
  [[nodiscard]] bool host_is_ip() const;
};

// Parses an absolute URL of scheme http, https, ws or wss. Leading and trailing spaces and
// control bytes are ignored and tabs and newlines inside are removed, as a browser does.
// Fails on another scheme, a missing or invalid host, or an invalid port.
[[nodiscard]] std::expected<Url, UrlError> parse_url(std::string_view input);

// True when `url` parses (parse_url) and its host is a loopback address: "localhost", an IPv4
// address in 127.0.0.0/8 in any form parse_url reads, or [::1]. It is what lets a caller accept
// plain http or ws where it otherwise insists on https or wss. "http://127.0.0.1@host/" (127.0.0.1
// is the user name) and "http://127.0.0.1.example/" (a domain) are not loopback. Neither is a URL
// whose authority, split as RFC 3986 does (from "//" to the first '/', '?' or '#'), holds a
// backslash: parse_url ends the host there, an RFC 3986 client such as libcurl reads on to a
// later '@' and connects to another host.
[[nodiscard]] bool url_host_is_loopback(std::string_view url);

// An endpoint setting from the environment variable `name` (HALVEX_<BROKER>_<WHAT>): nothing when
// the variable is unset or empty, so the caller keeps its default; otherwise its text with
// trailing '/' dropped (nothing when only slashes remain). The text is not checked: the caller
// decides which schemes and hosts it accepts.
[[nodiscard]] std::optional<std::string> endpoint_from_environment(const char* name);

}  // namespace foundation::net
