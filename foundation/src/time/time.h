// Instants, calendar dates and their texts: UTC and Indian Standard Time (UTC + 19,800 s, no
// daylight saving), RFC 3339 with the shortest exact fraction, and the strftime-like patterns
// the system reads and writes (%Y-%m-%d, %d%b%Y, %Y-%m-%d %H:%M:%S, %z, ...).
//
// Instants are `SystemTime` (nanoseconds since the Unix epoch, UTC; the same type as
// foundation::runtime::SystemTime). Calendar arithmetic is proleptic Gregorian through
// std::chrono's calendar types. Parse errors are short texts, e.g. "input contains invalid
// characters", "premature end of input", "trailing input", "input is out of range",
// "no possible date and time matching input".
//
// Thread safety: every function is pure (none reads the clock; take "now" from
// foundation::runtime::Clock) and may be called from any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace foundation::time {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Indian Standard Time is UTC + 5:30.
inline constexpr std::chrono::seconds kIstOffset{19800};

// The offset an RFC 3339 text is written with.
enum class Offset {
  Utc,   // +00:00
  UtcZ,  // Z
  Ist,   // +05:30
};

// Seconds east of UTC of an Offset (0 or 19,800).
[[nodiscard]] constexpr std::chrono::seconds offset_seconds(Offset offset) {
  return offset == Offset::Ist ? kIstOffset : std::chrono::seconds{0};
}

// Digits after the seconds.
enum class Fraction {
  Shortest,  // none when the nanoseconds are 0, else 3, 6 or 9 digits, the fewest that are exact
  None,      // whole seconds (truncated)
  Millis,    // exactly 3 digits (truncated)
  Micros,    // exactly 6 digits (truncated)
  Nanos,     // exactly 9 digits
};

// RFC 3339 text of `t` as seen at `offset`, with the shortest exact fraction:
// 2026-03-05T04:07:09+00:00, 2026-03-05T04:07:09.123+00:00, 2026-03-05T09:37:09.123456+05:30,
// 2026-03-05T04:07:09.123456700Z. Truncation toward the past for instants before 1970.
[[nodiscard]] std::string format_rfc3339(SystemTime t, Offset offset);
[[nodiscard]] std::string format_rfc3339(SystemTime t, Offset offset, Fraction fraction);
// The same with any offset (seconds east of UTC, a whole number of minutes), written +hh:mm;
// used to write a parsed time again with the offset it came with.
[[nodiscard]] std::string format_rfc3339(SystemTime t, std::chrono::seconds offset,
                                         Fraction fraction = Fraction::Shortest);
// The text of format_rfc3339(t, offset) written over `out`, whose storage is kept: a writer that
// stamps many records reuses one buffer.
void write_rfc3339(std::string& out, SystemTime t, Offset offset);

struct OffsetTime {
  SystemTime time;              // the instant (UTC)
  std::chrono::seconds offset;  // seconds east of UTC that the text was written with
};

// Reads an RFC 3339 date-time: YYYY-MM-DD, then T, t or a blank, then hh:mm:ss, an optional
// fraction of 1 or more digits (digits beyond 9 are dropped), then Z, z or +hh:mm / -hh:mm.
// Errors: the texts listed at the top; an instant outside the range of SystemTime (about the
// years 1678 to 2261) is "input is out of range".
[[nodiscard]] std::expected<SystemTime, std::string> parse_rfc3339(std::string_view text);
[[nodiscard]] std::expected<OffsetTime, std::string> parse_rfc3339_offset(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Calendar dates

struct Date {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31

  // True for a real calendar date (2024-02-29 yes, 2023-02-29 no).
  [[nodiscard]] bool ok() const;
  friend constexpr auto operator<=>(const Date&, const Date&) = default;
};

// The date when y-m-d is a real calendar date.
[[nodiscard]] std::optional<Date> make_date(int year, unsigned month, unsigned day);

// Conversions with std::chrono; `d` must be ok().
[[nodiscard]] std::chrono::sys_days to_sys_days(Date d);
[[nodiscard]] Date from_sys_days(std::chrono::sys_days days);

// Date arithmetic; `d` must be ok().
[[nodiscard]] Date add_days(Date d, std::int64_t days);
// Whole days from `from` to `to` (negative when `to` is earlier).
[[nodiscard]] std::int64_t days_between(Date from, Date to);
// Day of the week (std::chrono::Monday ... std::chrono::Sunday).
[[nodiscard]] std::chrono::weekday weekday(Date d);
// Monday to Friday.
[[nodiscard]] bool is_weekday(Date d);

// The UTC date and the Indian date of an instant (an instant at 18:30:00 UTC or later is on the
// next Indian day).
[[nodiscard]] Date utc_date(SystemTime t);
[[nodiscard]] Date ist_date(SystemTime t);

// A wall-clock reading: a date and a time of day.
struct CivilTime {
  Date date;
  unsigned hour = 0;    // 0..23
  unsigned minute = 0;  // 0..59
  unsigned second = 0;  // 0..59
  std::uint32_t nanosecond = 0;

  friend constexpr auto operator<=>(const CivilTime&, const CivilTime&) = default;
};

// The wall clock at `offset` (seconds east of UTC) at instant `t`.
[[nodiscard]] CivilTime to_civil(SystemTime t, std::chrono::seconds offset);
[[nodiscard]] inline CivilTime to_civil(SystemTime t, Offset offset) {
  return to_civil(t, offset_seconds(offset));
}
// The instant whose wall clock at `offset` reads `civil`; for example 15:30:00 IST of an expiry
// date is to_instant({date, 15, 30}, kIstOffset). Errors: "input is out of range" for an invalid
// reading or one outside the range of SystemTime.
[[nodiscard]] std::expected<SystemTime, std::string> to_instant(const CivilTime& civil,
                                                                std::chrono::seconds offset);
// 00:00:00 of `d` at `offset` (the start of that day there); `d` must be ok() and in range.
[[nodiscard]] SystemTime start_of_day(Date d, std::chrono::seconds offset);

// Unix time in whole seconds or milliseconds (rounded toward the past), and back.
[[nodiscard]] std::int64_t unix_seconds(SystemTime t);
[[nodiscard]] std::int64_t unix_millis(SystemTime t);
[[nodiscard]] SystemTime from_unix_seconds(std::int64_t seconds);
[[nodiscard]] SystemTime from_unix_millis(std::int64_t millis);

// ---------------------------------------------------------------------------------------------
// Patterns
//
// A small strftime: every character but `%` stands for itself; the directives are
//   %Y  year; written with at least 4 digits, read as 1 to 4 digits
//   %y  year of the century; written 2 digits, read as 1 or 2 (00-69: 2000s, 70-99: 1900s)
//   %m  month 01-12; %d day 01-31; %H hour 00-23; %M minute 00-59; %S second 00-59
//       (written 2 digits, read as 1 or 2)
//   %b  English month abbreviation: written "Mar"; read in any letter case
//   %^b the same written in capitals, "MAR"
//   %z  offset written +hhmm (+0530); read as +hhmm or +hh:mm
//   %:z offset written +hh:mm; read like %z
//   %.f fraction: written as nothing or "." and 3, 6 or 9 digits, the fewest that are exact;
//       read as nothing or "." and 1 or more digits
//   %%  a literal %
// Reading needs the year, month and day; missing time fields are 0. Errors as at the top;
// an unknown directive is "bad or unsupported format string".

struct ParsedTime {
  CivilTime civil;
  std::optional<std::chrono::seconds> offset;  // when the pattern has %z
};

[[nodiscard]] std::string format_pattern(const CivilTime& civil, std::string_view pattern,
                                         std::chrono::seconds offset = std::chrono::seconds{0});
[[nodiscard]] std::expected<ParsedTime, std::string> parse_pattern(std::string_view text,
                                                                   std::string_view pattern);

// "%Y-%m-%d": 2026-12-05.
[[nodiscard]] std::string format_date(Date d);
[[nodiscard]] std::expected<Date, std::string> parse_date(std::string_view text);
// "%d%b%Y" in capitals, the canonical expiry text: 05DEC2026.
[[nodiscard]] std::string format_expiry(Date d);
// Reads "%d%b%Y" in any letter case: 05DEC2026, 5dec2026, 05Dec2026.
[[nodiscard]] std::expected<Date, std::string> parse_expiry(std::string_view text);
// "%Y-%m-%d %H:%M:%S": 2026-12-05 09:15:00 (the fraction is dropped).
[[nodiscard]] std::string format_datetime(const CivilTime& civil);
// An offset as "%z" (+0530, -0100) or, with `colon`, "+05:30".
[[nodiscard]] std::string format_offset(std::chrono::seconds offset, bool colon);

}  // namespace foundation::time
