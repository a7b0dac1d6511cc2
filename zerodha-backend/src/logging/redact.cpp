#include "zerodha-backend/src/logging/redact.h"

#include "broker-core/src/contracts/names.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

namespace zerodha_backend::logging {

namespace {

// The expressions as the system defines them. They are read with Perl semantics in which `\s`
// is Unicode white space; RE2's `\s` is ASCII only, so it is widened before compiling.
constexpr std::string_view kUrlPattern = R"((?:https?|wss?)://[^\s\"'<>]+)";
constexpr std::string_view kAuthorizationPattern = R"((?i)(authorization\s*[:=]\s*)[^\r\n]*)";
constexpr std::string_view kNamedValuePattern =
    R"((?i)([\"']?(?:api_key|api_secret|access_token|request_token|refresh_token|public_token|edit_token|view_token|token|totp|totp_secret|mpin|pin|consumer_key|checksum|state)[\"']?\s*[:=]\s*[\"']?)[^\"'\s&,;}\]]+)";

// The members of Unicode White_Space, as they go inside a character class.
constexpr std::string_view kWhiteSpaceMembers =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// `pattern` with every `\s` replaced by the White_Space members (bare inside a class, bracketed
// outside one).
std::string widen_spaces(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char n = pattern[i + 1];
      ++i;
      if (n == 's') {
        if (in_class) {
          out += kWhiteSpaceMembers;
        } else {
          out += '[';
          out += kWhiteSpaceMembers;
          out += ']';
        }
      } else {
        out += c;
        out += n;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A leading '^' or ']' belongs to the class syntax.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

struct Patterns {
  std::unique_ptr<RE2> url;
  std::unique_ptr<RE2> authorization;
  std::unique_ptr<RE2> named_value;
};

const Patterns& patterns() {
  static const Patterns p = [] {
    RE2::Options options;
    options.set_log_errors(false);
    Patterns out;
    out.url = std::make_unique<RE2>(widen_spaces(kUrlPattern), options);
    out.authorization = std::make_unique<RE2>(widen_spaces(kAuthorizationPattern), options);
    out.named_value = std::make_unique<RE2>(widen_spaces(kNamedValuePattern), options);
    return out;
  }();
  return p;
}

// Replaces every leftmost-first match of `re` in `text` by what `rewrite` makes of its groups
// (group 0 is the whole match).
std::string replace_all(std::string_view text, const RE2& re,
                        const std::function<std::string(const re2::StringPiece*)>& rewrite) {
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> match(static_cast<std::size_t>(groups));
  std::string out;
  std::size_t pos = 0;
  const re2::StringPiece whole(text.data(), text.size());
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, match.data(), groups)) break;
    const auto start = static_cast<std::size_t>(match[0].data() - text.data());
    const auto end = start + match[0].size();
    out.append(text.substr(pos, start - pos));
    out += rewrite(match.data());
    if (end == start) {  // an empty match: keep one character and move on
      if (start < text.size()) out += text[start];
      pos = start + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// Step 1: one pass over the original text.
std::string redact_listed(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string_view> list;
  for (const auto& s : secrets) {
    if (!s.empty()) list.emplace_back(s);
  }
  if (list.empty()) return std::string(text);
  std::stable_sort(list.begin(), list.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  // The longest secret that starts at `i`, or 0.
  auto longest_at = [&](std::size_t i) -> std::size_t {
    const auto rest = text.substr(i);
    for (auto s : list) {
      if (rest.starts_with(s)) return s.size();
    }
    return 0;
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = longest_at(i);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    std::size_t end = i + len;
    for (std::size_t j = i + 1; j < end; ++j) end = std::max(end, j + longest_at(j));
    out += kRedacted;
    i = end;
  }
  return out;
}

// Step 5: control characters (C0, DEL and C1) become one space each.
std::string spaces_for_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += ' ';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Decodes the valid UTF-8 sequence starting at `i`; yields its code point and length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
  char32_t cp = b0 & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {cp, len};
}

// Step 6 on valid UTF-8.
std::string trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = decode_at(s, begin);
    if (!broker_core::contracts::is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    auto [cp, len] = decode_at(s, start);
    if (!broker_core::contracts::is_white_space(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::string sanitize_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += s[i++];
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      need = 1;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      need = 2;
      if (b0 == 0xe0) lo = 0xa0;
      if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      need = 3;
      if (b0 == 0xf0) lo = 0x90;
      if (b0 == 0xf4) hi = 0x8f;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= need && i + k < s.size(); ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xbf;
      if (b < l || b > h) break;
    }
    if (k == need + 1) {
      out.append(s.substr(i, k));
    } else {
      out += kReplacement;  // the maximal valid prefix counts as one fault
    }
    i += k;
  }
  return out;
}

std::string redact_secrets(std::string_view input, const std::vector<std::string>& secrets) {
  const Patterns& p = patterns();
  std::string text = redact_listed(sanitize_utf8(input), secrets);
  text = replace_all(text, *p.url, [](const re2::StringPiece* m) {
    std::string_view whole(m[0].data(), m[0].size());
    return std::string(whole.substr(0, whole.find('?')));
  });
  const auto keep_name = [](const re2::StringPiece* m) {
    return std::string(m[1].data(), m[1].size()) + std::string(kRedacted);
  };
  text = replace_all(text, *p.authorization, keep_name);
  text = replace_all(text, *p.named_value, keep_name);
  return trim_white_space(spaces_for_controls(text));
}

}  // namespace zerodha_backend::logging
