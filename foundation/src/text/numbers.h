// foundation/text numbers: decimal number texts read the same on every machine.
//
// `parse_decimal_double` reads what a broker file or reply writes as a decimal floating-point
// number: an optional sign ("+" or "-"), digits with an optional point, an optional exponent,
// or "inf", "infinity" and "nan" in any case. The whole text must be the number: no spaces, no
// trailing characters. Hexadecimal and "nan(...)" are not read, and the process locale plays no
// part (which is why this is std::from_chars and not strtod). A magnitude beyond the double
// range reads as an infinity, one below the smallest subnormal as zero (judged by where the first
// significant digit stands, so "0.000…1" with hundreds of zeros is zero), both with the text's
// sign.
//
// Thread safety: every function is pure.
#pragma once

#include "foundation/src/text/ascii.h"

#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace foundation::text {

[[nodiscard]] inline std::optional<double> parse_decimal_double(std::string_view text) noexcept {
  constexpr auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (iequals(s, "INF") || iequals(s, "INFINITY")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (iequals(s, "NAN")) return std::numeric_limits<double>::quiet_NaN();

  // digits [ '.' digits ] with at least one digit, then an optional exponent.
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Decide overflow or underflow from the position of the first significant digit.
    long long magnitude = exponent;
    std::size_t lead = 0;
    while (lead < int_digits && s[lead] == '0') ++lead;
    if (lead < int_digits) {
      magnitude += static_cast<long long>(int_digits - lead);
    } else {
      std::size_t j = int_digits + 1;
      while (j < mantissa_end && s[j] == '0') ++j, --magnitude;
    }
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{} || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace foundation::text
