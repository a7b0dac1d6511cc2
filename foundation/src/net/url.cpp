/*
 * Turns URL text into a `Url`, and converts text to and from form and percent encoding.
 * `parse_url` cuts its cleaned input into scheme, credentials, host, port, path, query and
 * fragment, and passes the host to `parse_host`, which returns a normal form: bracketed IPv6,
 * dotted-decimal IPv4 or a lowercase ASCII domain. The `Url` methods and `url_host_is_loopback`
 * depend on that form, so a change to how a host is written has to be carried into them. Form
 * decoding has a fixed order: plus signs, percent escapes, then UTF-8 repair. Malformed URLs come
 * back as a `UrlError` value.
 */
#include "foundation/src/net/url.h"

#include "foundation/src/text/ascii.h"

#include <array>
#include <cstdlib>
#include <limits>

namespace foundation::net {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Gives -1 for anything that is not a hex digit; callers test for that before they use the value.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The result converts to a `std::expected` of either value type used here, so the host parsers and
// `parse_url` can share it.
std::unexpected<UrlError> fail(std::string message) {
  return std::unexpected(UrlError{std::move(message)});
}

// --- IPv4 (WHATWG "IPv4 number parser" and "IPv4 parser")

// nullopt on failure; values above 2^32 are clamped so that the range checks still refuse them.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part is an error, which is how "1..2" is refused, while a bare "0x" counts as zero
  // below.
  if (s.empty()) return std::nullopt;
  // "10" is ten, "010" is eight and "0x10" is sixteen. A lone "0" is too short to have a prefix
  // and stays decimal.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  // The clamp lies above the largest limit `parse_ipv4` checks (2^32) and leaves room for one more
  // step: 2^40 * 16 + 15 fits in 64 bits. However many digits follow, the value cannot wrap back
  // into range.
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 40;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    // `hex_value` also accepts digits the radix does not have, so the second test is what refuses
    // "08" and "1a".
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > kClamp) v = kClamp;
  }
  return v;
}

// Keeps empty parts: "a.b." gives "a", "b" and "". Even empty input yields one part, so callers
// may use `back()` unchecked. The parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

// The last part fills all the bytes the earlier ones leave. In "127.1" the 1 must be below 2^24
// and 127 is shifted left by 24, which gives 127.0.0.1.
std::expected<std::string, UrlError> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid host: too many IPv4 parts");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("invalid host: bad IPv4 number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid host: IPv4 part out of range");
  }
  const std::size_t n = numbers.size();
  // `n` is 1 to 4 here, so the limit runs from 2^32 for a single number down to 2^8 for four.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - n));
  if (numbers.back() >= limit) return fail("invalid host: IPv4 address out of range");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((ipv4 >> shift) & 0xff);
  }
  return out;
}

// --- IPv6 (WHATWG "IPv6 parser" and serializer)

std::expected<std::string, UrlError> parse_ipv6(std::string_view in) {
  // `piece` is the index of the next 16-bit group to fill; `compress` is the index just after the
  // "::", or -1 while none was seen. Groups behind the gap are first stored right after it and
  // moved to the end once the input is read.
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives -1, so lookahead needs no bounds check. The unsigned cast keeps a
  // 0xFF byte from looking like the end.
  auto c = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  auto bad = [] { return fail("invalid host: malformed IPv6 address"); };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return bad();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (c(p) != -1) {
    // Keeps the writes to `a` in bounds: eight groups may be complete, but then no input may be
    // left.
    if (piece == 8) return bad();
    if (c(p) == ':') {
      // With two gaps it would be ambiguous how many zero groups each stands for.
      if (compress != -1) return bad();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && c(p) != -1 && hex_value(static_cast<char>(c(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c(p))));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return bad();
      // The digits just read as hex were really the first decimal octet, so go back and read them
      // again. The dotted tail fills two groups and can therefore start at group 6 at the latest.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return bad();
      int seen = 0;
      while (c(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (c(p) == '.' && seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (c(p) == -1 || !is_digit(static_cast<char>(c(p)))) return bad();
        while (c(p) != -1 && is_digit(static_cast<char>(c(p)))) {
          int d = c(p) - '0';
          if (v4 == -1) {
            v4 = d;
          } else if (v4 == 0) {
            // Another digit after a leading 0 is an error: "0" is a valid octet, "01" is not.
            return bad();
          } else {
            v4 = v4 * 10 + d;
          }
          if (v4 > 255) return bad();
          ++p;
        }
        // Two octets share a group: 192 followed by 168 gives 192 * 0x100 + 168 = 0xC0A8.
        a[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      // The inner loop ends only at the end of the input, so the dotted tail must come last. Its
      // groups are already stored, and the `break` skips the hex store below.
      if (seen != 4) return bad();
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single colon needs something after it: "1:" fails here, while in "1::" the second colon
      // is handled at the top of the loop.
      if (c(p) == -1) return bad();
    } else if (c(p) != -1) {
      return bad();
    }
    a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Trades the groups behind the gap for the zeros at the end, last group first. For "1::2",
    // `compress` is 2 and `piece` is 3, so one swap moves a[2] to a[7] and zeros remain between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)],
                a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // Serialize: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    // Starting from a length of 1 leaves a lone zero group written as "0"; the strict comparison
    // keeps the first of two equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The group before the run has already written its colon, so one more completes the "::".
      // Only a run at the very start needs both.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char lower_hex[] = "0123456789abcdef";
    unsigned v = a[static_cast<std::size_t>(i)];
    std::string h;
    // The body runs at least once so that a zero group prints as "0".
    do {
      h.insert(h.begin(), lower_hex[v & 0xf]);
      v >>= 4;
    } while (v != 0);
    out += h;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- Punycode (RFC 3492), only to check that an `xn--` label decodes.

std::optional<std::u32string> punycode_decode(std::string_view in) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  constexpr std::uint32_t maxint = std::numeric_limits<std::uint32_t>::max();
  std::u32string out;
  // What precedes the last hyphen is literal ASCII; without a hyphen the whole text is encoded
  // digits.
  std::size_t b = in.rfind('-');
  std::size_t pos = 0;
  if (b != std::string_view::npos) {
    for (std::size_t j = 0; j < b; ++j) {
      if (static_cast<unsigned char>(in[j]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<char32_t>(in[j]));
    }
    pos = b + 1;
  }
  auto adapt = [&](std::uint32_t delta, std::uint32_t numpoints, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / numpoints;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::uint32_t n = 128, i = 0, bias = 72;
  // Each pass reads one variable-length number into `i`, which carries both the code point and its
  // position. For "mnchen-3ya" the digits 29, 24, 0 give 29 + 24 * 35 = 869; with a count of 7,
  // `n` becomes 128 + 124 = 252 (U+00FC) and the position 869 % 7 = 1, so the result is "münchen".
  while (pos < in.size()) {
    std::uint32_t oldi = i, w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (pos >= in.size()) return std::nullopt;
      char ch = in[pos++];
      std::uint32_t digit;
      if (ch >= '0' && ch <= '9') {
        digit = static_cast<std::uint32_t>(ch - '0') + 26;
      } else if (ch >= 'a' && ch <= 'z') {
        digit = static_cast<std::uint32_t>(ch - 'a');
      } else if (ch >= 'A' && ch <= 'Z') {
        digit = static_cast<std::uint32_t>(ch - 'A');
      } else {
        return std::nullopt;
      }
      // The overflow tests come before the arithmetic, because unsigned values would wrap
      // silently.
      if (digit > (maxint - i) / w) return std::nullopt;
      i += digit * w;
      std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      // A digit below the threshold ends the number; input that runs out before one is found is
      // refused above.
      if (digit < t) break;
      if (w > maxint / (base - t)) return std::nullopt;
      w *= base - t;
    }
    auto count = static_cast<std::uint32_t>(out.size() + 1);
    // `i` is at least 1 after a pass, so `oldi == 0` holds for the first pass only.
    bias = adapt(i - oldi, count, oldi == 0);
    if (i / count > maxint - n) return std::nullopt;
    n += i / count;
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    // The modulo keeps `i` at or below `out.size()`, so the insert position is valid.
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// Applied to the host after percent-decoding, so "a%2Fb" is refused for its slash, and so is a "%"
// that did not decode.
bool forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x1f || c == 0x7f) return true;
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

// --- form encoding

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned bytes keep the table index within 0 to 15 above 0x7F. "a b&c" becomes "a+b%26c", and
  // a multi-byte character gets one escape per byte.
  for (unsigned char c : text) {
    if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string form_encode_pairs(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even a pair of empty strings writes "=", so `out` is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

// Decodes in a single pass: "%2541" gives "%41", not "A". Incomplete or malformed escapes stay as
// they are, as in "100%". The result can hold arbitrary bytes, invalid UTF-8 included.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string utf8_sanitize(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int needed;
    // These bounds apply to the first continuation byte and are widened again after it. The
    // narrowed ones refuse overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
    // (F4).
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      // Stray continuation bytes and the leads C0, C1 and F5 upwards cannot start a sequence; each
      // one becomes its own replacement.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int seen = 0;
    while (seen < needed && j < in.size()) {
      auto c = static_cast<unsigned char>(in[j]);
      if (c < lower || c > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++seen;
    }
    if (seen == needed) {
      out.append(in.substr(i, j - i));
    } else {
      // The maximal invalid subsequence becomes one replacement; the offending byte is
      // looked at again as the start of the next sequence.
      out += kReplacement;
    }
    // `j` is at least `i + 1`, so the loop always advances. The bytes E2 82 41 give one
    // replacement and then "A".
    i = j;
  }
  return out;
}

// Plus signs must be replaced before the escapes are decoded, so that "a+b%2Bc" gives "a b+c" and
// keeps its escaped plus. UTF-8 repair comes last because decoding can create invalid bytes.
std::string form_decode(std::string_view text) {
  std::string plus(text);
  for (auto& c : plus) {
    if (c == '+') c = ' ';
  }
  return utf8_sanitize(percent_decode(plus));
}

// Keeps order and duplicates, and skips empty pieces. "a&&b=1=2&=c" gives ("a", ""), ("b", "1=2")
// and ("", "c"): only the first "=" separates.
QueryPairs parse_query(std::string_view query) {
  QueryPairs out;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    auto piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(piece), std::string());
      } else {
        out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    start = amp + 1;
  }
  return out;
}

// --- host

std::expected<std::string, UrlError> parse_host(std::string_view input) {
  // Bracketed text goes to the IPv6 parser without percent-decoding.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("invalid host: unclosed IPv6 bracket");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = percent_decode(input);
  // Works on the decoded bytes, so "%C3%A9" is refused just like the raw character. Lowercasing
  // first also lets the "xn--" test below match "XN--".
  for (auto& ch : domain) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return fail("invalid host: non-ASCII host names are not supported");
    ch = text::lower_ascii(ch);
  }
  if (domain.empty()) return fail("invalid host: empty host");
  for (unsigned char c : domain) {
    if (forbidden_domain_code_point(c)) return fail("invalid host: forbidden character");
  }
  for (auto label : split_dots(domain)) {
    if (label.starts_with("xn--")) {
      auto decoded = punycode_decode(label.substr(4));
      // Valid Punycode for a label of letters, digits, hyphens and code points from U+00A0 on
      // (controls are never valid), with at least one non-ASCII code point.
      bool non_ascii = false, valid = decoded.has_value();
      if (decoded) {
        for (char32_t cp : *decoded) {
          non_ascii = non_ascii || cp >= 0x80;
          const bool ascii_ok = (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-';
          valid = valid && (ascii_ok || cp >= 0xA0);
        }
      }
      // "xn--" and "xn--abc-" both decode without error, but to nothing or plain ASCII, and are
      // refused here.
      if (!valid || !non_ascii) return fail("invalid host: bad Punycode label");
    }
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// --- URL

std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

// The fragment is left out. A query that is present but empty still writes its "?", so "/a?" stays
// distinct from "/a".
std::string Url::target() const {
  std::string t = path.empty() ? "/" : path;
  if (query) {
    t += '?';
    t += *query;
  }
  return t;
}

// Strips the brackets of an IPv6 host, "[::1]" to "::1"; other hosts are returned unchanged.
std::string Url::host_for_connect() const {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

bool Url::host_is_ip() const {
  if (!host.empty() && host.front() == '[') return true;
  // A serialized domain that ends in a number was turned into dotted decimal.
  return !host.empty() && ends_in_number(host);
}

std::expected<Url, UrlError> parse_url(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  in.reserve(raw.size());
  // Tabs and line breaks are dropped wherever they stand, even inside the scheme or host.
  // Positions from here on refer to `in`, not to `raw`.
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  }
  Url url;
  std::size_t p = 0;
  if (in.empty() || !is_alpha(in[0])) return fail("invalid URL: no scheme");
  while (p < in.size() && (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' ||
                           in[p] == '.')) {
    url.scheme += text::lower_ascii(in[p]);
    ++p;
  }
  if (p >= in.size() || in[p] != ':') return fail("invalid URL: no scheme");
  ++p;
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") {
    return fail("invalid URL: unsupported scheme " + url.scheme);
  }
  while (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;
  std::size_t end = p;
  while (end < in.size() && in[end] != '/' && in[end] != '\\' && in[end] != '?' && in[end] != '#') {
    ++end;
  }
  std::string_view authority = std::string_view(in).substr(p, end - p);
  // The last "@" ends the credentials: "a@b@host" has the user name "a@b". Name and password are
  // stored as written, escapes included.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    auto cred = authority.substr(0, at);
    auto colon = cred.find(':');
    url.username = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(cred.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  // The port separator is the first ':' outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  auto host_text = authority.substr(0, colon);
  if (host_text.empty()) return fail("invalid URL: missing host");
  auto host = parse_host(host_text);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    auto port_text = authority.substr(colon + 1);
    // A colon with nothing after it is accepted and counts as no port.
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return fail("invalid port: not a number");
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit also keeps a long digit string from overflowing `port`.
        if (port > 65535) return fail("invalid port: out of range");
      }
      const std::uint16_t def = (url.scheme == "https" || url.scheme == "wss") ? 443 : 80;
      if (port != def) url.port = static_cast<std::uint16_t>(port);
    }
  }
  std::string_view rest = std::string_view(in).substr(end);
  // The fragment is cut off before the query is looked for, because it may contain a "?": "/a#b?c"
  // has the fragment "b?c" and no query.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // The path always starts with a slash, since the authority ended at a slash, a backslash, "?",
  // "#" or the end. Escapes and dot segments stay as written.
  std::string path = rest.empty() ? std::string(1, '/') : std::string(rest);
  for (auto& c : path) {
    if (c == '\\') c = '/';
  }
  url.path = std::move(path);
  return url;
}

bool url_host_is_loopback(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return false;
  const auto colon = text.find(':');
  // Stricter than `parse_url`, which also takes "http:localhost"; here the first colon must begin
  // "://".
  if (colon == std::string_view::npos || text.substr(colon, 3) != "://") return false;
  std::string_view authority = text.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('\\') != std::string_view::npos) return false;
  const std::string& host = url->host;
  if (host == "localhost" || host == "[::1]") return true;
  // An IPv4 host is written in dotted decimal by now, an IPv6 one in brackets.
  return url->host_is_ip() && host.starts_with("127.");
}

std::optional<std::string> endpoint_override(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::string s(v);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace foundation::net
