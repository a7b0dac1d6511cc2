// Extractors and the JSON response helpers (the parts of foundation/net that need foundation/json).
#include "foundation/src/net/extract.h"

#include "foundation/src/json/decode.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/url.h"
#include "foundation/src/text/ascii.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace foundation::net {

namespace {
// kTooSmall comes from the signed reader alone: the unsigned one refuses a minus sign as an
// invalid digit.
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";
constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

// --- query values

std::expected<std::int64_t, std::string> detail::parse_query_signed(std::string_view s,
                                                                    std::int64_t min,
                                                                    std::int64_t max) {
  if (s.empty()) return std::unexpected(std::string(kEmptyInteger));
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(std::string(kInvalidDigit));
  }
  // Accumulate towards the sign so that the minimum value reads.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string(kInvalidDigit));
    const int d = c - '0';
    if (negative) {
      // Tests v * 10 - d >= min without overflowing: division truncates towards zero, which rounds
      // this negative bound up. With min -128 and v -12, digit 8 gives -120 / 10 = -12 and passes,
      // digit 9 gives -119 / 10 = -11 and is refused.
      if (v < (min + d) / 10) return std::unexpected(std::string(kTooSmall));
      v = v * 10 - d;
    } else {
      // The mirrored bound rounds down: with max 127 and v 12, digit 7 gives 12 and passes, digit
      // 8 gives 11 and is refused. The test runs per digit, so "999x" reports too large before the
      // x is seen.
      if (v > (max - d) / 10) return std::unexpected(std::string(kTooLarge));
      v = v * 10 + d;
    }
  }
  return v;
}

std::expected<std::uint64_t, std::string> detail::parse_query_unsigned(std::string_view s,
                                                                       std::uint64_t max) {
  if (s.empty()) return std::unexpected(std::string(kEmptyInteger));
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(std::string(kInvalidDigit));
  }
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string(kInvalidDigit));
    const auto d = static_cast<std::uint64_t>(c - '0');
    // max - d is unsigned, so max must be at least 9 or it would wrap. With max 255, "256" is
    // refused at its last digit because 25 > 249 / 10 = 24.
    if (v > (max - d) / 10) return std::unexpected(std::string(kTooLarge));
    v = v * 10 + d;
  }
  return v;
}

std::expected<double, std::string> detail::parse_query_float(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  std::string_view body = s;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const std::string word = text::lower_ascii(body);
  if (word == "inf" || word == "infinity") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (word == "nan") return std::nan("");
  // Digits, one optional point and an optional exponent; nothing else (no hex, no blanks).
  bool digits = false, point = false, exponent = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point && !exponent) {
      point = true;
    } else if ((c == 'e' || c == 'E') && digits && !exponent) {
      exponent = true;
      // Cleared so that the exponent needs digits of its own: "1e" and "1e+" end with digits false
      // and are refused, while "1e5" sets it again.
      digits = false;
      if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) ++i;
    } else {
      return std::unexpected(std::string("invalid float literal"));
    }
  }
  if (!digits) return std::unexpected(std::string("invalid float literal"));
  // strtod needs a terminating NUL, which a view does not promise. The minus sign stays in the
  // copy so that strtod applies it; negative serves only the infinity case above.
  std::string text(s.front() == '+' ? s.substr(1) : s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod follows the C locale's decimal point; where that is a comma it stops at the point of
  // "1.5", and this test refuses the value instead of yielding 1.
  if (end != text.c_str() + text.size()) return std::unexpected(std::string("invalid float literal"));
  return v;  // out of range reads as infinity or zero, as a float literal does
}

std::expected<bool, std::string> detail::parse_query_bool(std::string_view s) {
  if (s == "true") return true;
  if (s == "false") return false;
  return std::unexpected(std::string("provided string was not `true` or `false`"));
}

std::expected<void, std::string> read_query(std::optional<std::string_view> query,
                                            std::span<const QueryField> fields) {
  const QueryPairs pairs = parse_query(query.value_or(std::string_view()));
  // Indexed like fields. Pairs are handled in query order, so the first bad one decides the
  // message, and targets written before it keep their new values.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [name, value] : pairs) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != name) continue;
      // Checked before the value is read, so "n=1&n=x" reports the duplicate, not the bad digit.
      if (seen[i]) return std::unexpected("duplicate field `" + name + "`");
      seen[i] = true;
      // assign restores the target type that the field maker erased, and uses fn when it is set.
      // It is called without a null check, so a field must carry one, as those from the
      // query_required family do.
      auto r = fields[i].assign(value, fields[i].target, fields[i].fn);
      if (!r) return std::unexpected(std::move(r.error()));
      // Only the first field of a given name receives the value; a second, required one of the
      // same name would be reported missing.
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Defaulted and Optional act alike here: an absent field leaves its target as the caller set
    // it.
    if (!seen[i] && fields[i].presence == QueryField::Presence::Required) {
      return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
    }
  }
  return {};
}

Response query_rejection(std::string_view message) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(message));
}

// --- JSON bodies

bool has_json_content_type(const Request& req) {
  auto ct = req.headers.get("Content-Type");
  if (!ct) return false;
  std::string_view essence = *ct;
  if (auto semi = essence.find(';'); semi != std::string_view::npos) {
    essence = essence.substr(0, semi);
  }
  // Stays a named string because type and subtype below are views into it.
  // "Application/Problem+JSON; charset=utf-8" becomes "application/problem+json" and is accepted.
  const std::string mime = text::lower_ascii(trim(essence));
  auto slash = mime.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view type = std::string_view(mime).substr(0, slash);
  const std::string_view subtype = std::string_view(mime).substr(slash + 1);
  if (type != "application") return false;
  // The length test demands something before the suffix: "+json" alone is 5 characters and fails.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Response json_content_type_rejection() {
  return Response::text(415, "Expected request with `Content-Type: application/json`");
}

Response json_rejection(const json::DecodeError& error) {
  if (error.kind == json::DecodeError::Kind::Syntax) {
    return Response::text(400, "Failed to parse the request body as JSON: " + error.text());
  }
  return Response::text(422,
                        "Failed to deserialize the JSON body into the target type: " + error.text());
}

// --- Response helpers that write JSON

Response Response::json(int status, const nlohmann::json& value) {
  return json_text(status, foundation::json::write(value));
}

Response Response::json(int status, const nlohmann::ordered_json& value) {
  return json_text(status, foundation::json::write(value));
}

HttpRequest& HttpRequest::json(const nlohmann::json& value) {
  return json_text(foundation::json::write(value));
}

}  // namespace foundation::net
