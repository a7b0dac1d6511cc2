// foundation/text: ASCII case mapping and case-insensitive comparison.
//
// Protocol words, header names, status texts, segment names and trading symbols are folded and
// compared with these, never with std::tolower or std::toupper: those follow the process locale,
// which the desktop toolkit sets from the environment, and an 8-bit locale maps bytes above 0x7F
// as letters. Here only A-Z and a-z change; every other byte, including each byte of a UTF-8
// sequence, is kept as it is, so a result never depends on the machine it runs on.
//
// Every function is inline: callers fold short texts on hot paths (ticks, header lookups).
//
// Thread safety: every function is pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace foundation::text {

// `c` with A-Z mapped to a-z; any other byte unchanged.
[[nodiscard]] constexpr char lower_ascii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `c` with a-z mapped to A-Z; any other byte unchanged.
[[nodiscard]] constexpr char upper_ascii(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A copy of `s` with A-Z mapped to a-z, byte for byte.
[[nodiscard]] inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// A copy of `s` with a-z mapped to A-Z, byte for byte.
[[nodiscard]] inline std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper_ascii(c);
  return out;
}

// True when `a` and `b` have the same length and the same bytes once A-Z are folded to a-z.
[[nodiscard]] constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace foundation::text
