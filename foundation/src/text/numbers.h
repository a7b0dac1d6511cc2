// foundation/text numbers: decimal number texts read the same on every machine.
//
// `parse_decimal_double` reads what a broker file or reply writes as a decimal floating-point
// number: an optional sign ("+" or "-"), digits with an optional point, an optional exponent,
// or "inf", "infinity" and "nan" in any case. The whole text must be the number: no spaces, no
// trailing characters. Hexadecimal is not read, and the process locale plays no part (which is
// why this is std::from_chars and not strtod). A magnitude beyond the double range reads as an
// infinity, one below the smallest subnormal as zero, both with the text's sign.
//
// Thread safety: every function is pure.
#pragma once

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace foundation::text {

[[nodiscard]] inline std::optional<double> parse_decimal_double(std::string_view text) noexcept {
  // from_chars takes a leading '-' but refuses '+'; step over one, but never before a '-'.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: an exponent below zero means too small.
    const bool negative = text.front() == '-';
    const auto e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    return negative ? -magnitude : magnitude;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace foundation::text
