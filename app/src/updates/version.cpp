/*
 * Parses version text into its five parts, writes the parts back as text, and ranks two versions.
 * The parser walks the text once with a single position: number and identifiers move it past what
 * they accept, so each step starts where the last one stopped, and the first failure is handed up
 * as a message. Comparison leans on the parser having refused leading zeros in numeric pre-release
 * identifiers, which lets digit strings be ranked without converting them.
 */
#include "app/src/updates/version.h"

#include <fmt/format.h>
#include <charconv>
#include <vector>

namespace app::updates {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A position at or past the end is allowed, so callers need no check of their own: "1.2" fails at
// position 3 with "unexpected end of input after minor version number".
std::string describe(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return "unexpected end of input";
  return fmt::format("unexpected character '{}'", text[pos]);
}

// One numeric part at `pos`; leading zeros are refused.
std::expected<std::uint64_t, std::string> number(std::string_view text, std::size_t& pos,
                                                 std::string_view what) {
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  if (pos == start) {
    return std::unexpected(
        fmt::format("{} while parsing {} version number", describe(text, start), what));
  }
  // A lone "0" passes because its length is one; "01" and "00" are refused.
  if (pos - start > 1 && text[start] == '0') {
    return std::unexpected(fmt::format("invalid leading zero in {} version number", what));
  }
  std::uint64_t value = 0;
  // The scan above let through digits only, so the failure left is a value too large, such as
  // 18446744073709551616.
  const auto [end, ec] = std::from_chars(text.data() + start, text.data() + pos, value);
  if (ec != std::errc() || end != text.data() + pos) {
    return std::unexpected(fmt::format("value of {} version number exceeds u64::MAX", what));
  }
  return value;
}

// Dot-separated identifiers at `pos` up to `stop` (or the end).
std::expected<std::string, std::string> identifiers(std::string_view text, std::size_t& pos,
                                                    bool numeric_rules, std::string_view what) {
  const std::size_t start = pos;
  while (true) {
    const std::size_t ident = pos;
    while (pos < text.size() && is_ident_char(text[pos])) ++pos;
    // Catches a bare "-" or "+", a doubled dot as in "a..b" and a trailing dot as in "a.", where
    // the loop returns with nothing to read.
    if (pos == ident) {
      return std::unexpected(fmt::format("empty identifier segment in {}", what));
    }
    // "1.0.0-01" is refused, while "1.0.0-01a" and "1.0.0+01" pass.
    if (numeric_rules) {
      const auto part = text.substr(ident, pos - ident);
      const bool numeric = part.find_first_not_of("0123456789") == std::string_view::npos;
      if (numeric && part.size() > 1 && part[0] == '0') {
        return std::unexpected(fmt::format("invalid leading zero in {} identifier", what));
      }
    }
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    break;
  }
  return std::string(text.substr(start, pos - start));
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The returned views point into `s`, so its characters must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // "9" ranks below "10" by length, where a text comparison would put it above. Digit strings
    // too long for 64 bits work as well.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  Version v;
  std::size_t pos = 0;
  const std::string_view names[] = {"major", "minor", "patch"};
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = number(text, pos, names[i]);
    if (!n) return std::unexpected(std::move(n.error()));
    *parts[i] = *n;
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.') {
        return std::unexpected(
            fmt::format("{} after {} version number", describe(text, pos), names[i]));
      }
      ++pos;
    }
  }
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto pre = identifiers(text, pos, true, "pre-release");
    if (!pre) return std::unexpected(std::move(pre.error()));
    v.pre = std::move(*pre);
  }
  // A '-' after the '+' belongs to the build part: "1.0.0+a-b" has no pre-release.
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    auto build = identifiers(text, pos, false, "build metadata");
    if (!build) return std::unexpected(std::move(build.error()));
    v.build = std::move(*build);
  }
  // Text left over ends here, even after a pre-release: "1.2.3-a_b" stops at '_'.
  if (pos != text.size()) {
    return std::unexpected(fmt::format("{} after patch version number", describe(text, pos)));
  }
  return v;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const auto x = split_dots(a.pre), y = split_dots(b.pre);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (auto c = compare_identifier(x[i], y[i]); c != 0) return c;
  }
  // With the shared identifiers equal, the longer list ranks higher: "alpha" is below "alpha.1".
  return x.size() <=> y.size();
}

}  // namespace app::updates
