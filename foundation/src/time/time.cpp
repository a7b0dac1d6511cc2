#include "foundation/src/time/time.h"

#include "foundation/src/text/ascii.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

namespace foundation::time {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kShort = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kRange = "input is out of range";
constexpr std::string_view kImpossible = "no possible date and time matching input";
constexpr std::string_view kNotEnough = "input is not enough for unique date and time";
constexpr std::string_view kBadFormat = "bad or unsupported format string";

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// `value` in decimal, zero-padded to `width` characters with the sign counted (as printf's
// "%0*lld" writes it). Written with to_chars: every published event's time stamp comes here six
// times.
void append_padded(std::string& out, std::int64_t value, int width) {
  char digits[24];
  const bool negative = value < 0;
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  const auto done = std::to_chars(digits, digits + sizeof digits, magnitude);
  const int length = static_cast<int>(done.ptr - digits);
  if (negative) out.push_back('-');
  const int zeros = width - length - (negative ? 1 : 0);
  if (zeros > 0) out.append(static_cast<std::size_t>(zeros), '0');
  out.append(digits, static_cast<std::size_t>(length));
}

// Fraction digits for nanoseconds n.
void append_fraction(std::string& out, std::uint32_t n, Fraction fraction) {
  int digits = 0;
  switch (fraction) {
    case Fraction::Shortest:
      digits = n == 0 ? 0 : n % 1'000'000 == 0 ? 3 : n % 1'000 == 0 ? 6 : 9;
      break;
    case Fraction::None:
      digits = 0;
      break;
    case Fraction::Millis:
      digits = 3;
      break;
    case Fraction::Micros:
      digits = 6;
      break;
    case Fraction::Nanos:
      digits = 9;
      break;
  }
  if (digits == 0) return;
  std::uint32_t value = n;
  for (int i = digits; i < 9; ++i) value /= 10;
  // The digits zero-padded, written back to front into one buffer (every stamp has them).
  char text[10];
  text[0] = '.';
  for (int i = digits; i > 0; --i) {
    text[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(text, static_cast<std::size_t>(digits) + 1);
}

void append_offset(std::string& out, seconds offset, bool colon) {
  std::int64_t s = offset.count();
  out.push_back(s < 0 ? '-' : '+');
  if (s < 0) s = -s;
  append_padded(out, s / 3600, 2);
  if (colon) out.push_back(':');
  append_padded(out, (s / 60) % 60, 2);
}

void append_date(std::string& out, const Date& d) {
  append_padded(out, d.year, 4);
  out.push_back('-');
  append_padded(out, d.month, 2);
  out.push_back('-');
  append_padded(out, d.day, 2);
}

void append_clock(std::string& out, const CivilTime& c) {
  append_padded(out, c.hour, 2);
  out.push_back(':');
  append_padded(out, c.minute, 2);
  out.push_back(':');
  append_padded(out, c.second, 2);
}

bool time_fields_ok(const CivilTime& c) {
  return c.hour < 24 && c.minute < 60 && c.second < 60 && c.nanosecond < kNanosPerSecond;
}

// A cursor over the text being read.
struct Reader {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }

  // Exactly `n` digits.
  std::expected<unsigned, std::string_view> fixed(int n) {
    unsigned value = 0;
    for (int i = 0; i < n; ++i) {
      if (at_end()) return std::unexpected(kShort);
      if (!is_digit(peek())) return std::unexpected(kInvalid);
      value = value * 10 + static_cast<unsigned>(peek() - '0');
      ++pos;
    }
    return value;
  }
  // min..max digits, as many as there are.
  std::expected<unsigned, std::string_view> digits(int min, int max) {
    unsigned value = 0;
    int count = 0;
    while (count < max && !at_end() && is_digit(peek())) {
      value = value * 10 + static_cast<unsigned>(peek() - '0');
      ++pos;
      ++count;
    }
    if (count < min) return std::unexpected(at_end() ? kShort : kInvalid);
    return value;
  }
  std::expected<void, std::string_view> literal(char c) {
    if (at_end()) return std::unexpected(kShort);
    if (peek() != c) return std::unexpected(kInvalid);
    ++pos;
    return {};
  }
  // "." and 1 or more digits; returns nanoseconds (digits beyond 9 dropped).
  std::expected<std::uint32_t, std::string_view> fraction_digits() {
    std::uint32_t value = 0;
    int count = 0;
    while (!at_end() && is_digit(peek())) {
      if (count < 9) value = value * 10 + static_cast<std::uint32_t>(peek() - '0');
      ++pos;
      ++count;
    }
    if (count == 0) return std::unexpected(at_end() ? kShort : kInvalid);
    for (int i = count; i < 9; ++i) value *= 10;
    return value;
  }
  // +hhmm or +hh:mm (or with -); returns seconds east of UTC.
  std::expected<seconds, std::string_view> offset(bool colon_required) {
    if (at_end()) return std::unexpected(kShort);
    const char sign = peek();
    if (sign != '+' && sign != '-') return std::unexpected(kInvalid);
    ++pos;
    auto h = fixed(2);
    if (!h) return std::unexpected(h.error());
    if (colon_required) {
      if (auto c = literal(':'); !c) return std::unexpected(c.error());
    } else if (!at_end() && peek() == ':') {
      ++pos;
    }
    auto m = fixed(2);
    if (!m) return std::unexpected(m.error());
    if (*h > 23 || *m > 59) return std::unexpected(kRange);
    const seconds s{static_cast<std::int64_t>(*h) * 3600 + static_cast<std::int64_t>(*m) * 60};
    return sign == '-' ? -s : s;
  }
};

std::expected<CivilTime, std::string_view> check_civil(int year, unsigned month, unsigned day,
                                                       const CivilTime& clock) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || !time_fields_ok(clock)) {
    return std::unexpected(kRange);
  }
  const Date d{year, month, day};
  if (!d.ok()) return std::unexpected(kImpossible);
  CivilTime c = clock;
  c.date = d;
  return c;
}

}  // namespace

// ---- RFC 3339 ----

namespace {

void append_rfc3339(std::string& out, SystemTime t, seconds offset, Fraction fraction) {
  const CivilTime c = to_civil(t, offset);
  append_date(out, c.date);
  out.push_back('T');
  append_clock(out, c);
  append_fraction(out, c.nanosecond, fraction);
  append_offset(out, offset, true);
}

void append_rfc3339(std::string& out, SystemTime t, Offset offset, Fraction fraction) {
  append_rfc3339(out, t, offset_seconds(offset), fraction);
  if (offset == Offset::UtcZ) {
    out.resize(out.size() - 6);
    out.push_back('Z');
  }
}

}  // namespace

std::string format_rfc3339(SystemTime t, seconds offset, Fraction fraction) {
  std::string out;
  out.reserve(35);
  append_rfc3339(out, t, offset, fraction);
  return out;
}

std::string format_rfc3339(SystemTime t, Offset offset, Fraction fraction) {
  std::string out;
  out.reserve(35);
  append_rfc3339(out, t, offset, fraction);
  return out;
}

void write_rfc3339(std::string& out, SystemTime t, Offset offset) {
  out.clear();
  // Stamps written one after another mostly fall in one second: this thread keeps the date and
  // clock text of the last one and its zone, and writes only the fraction of the next in that
  // second.
  struct LastSecond {
    std::int64_t local = std::numeric_limits<std::int64_t>::min();
    Offset offset = Offset::Utc;
    std::string text;
    std::string zone;
  };
  thread_local LastSecond last;
  const seconds offset_s = offset_seconds(offset);
  const auto local = t.time_since_epoch() + nanoseconds{offset_s};
  const auto second = std::chrono::floor<seconds>(local);
  if (second.count() != last.local || offset != last.offset) {
    const CivilTime c = to_civil(t, offset_s);
    last.text.clear();
    append_date(last.text, c.date);
    last.text.push_back('T');
    append_clock(last.text, c);
    last.zone.clear();
    if (offset == Offset::UtcZ) {
      last.zone.push_back('Z');
    } else {
      append_offset(last.zone, offset_s, true);
    }
    last.local = second.count();
    last.offset = offset;
  }
  out.append(last.text);
  append_fraction(out, static_cast<std::uint32_t>((local - second).count()), Fraction::Shortest);
  out.append(last.zone);
}

std::string format_rfc3339(SystemTime t, Offset offset) {
  return format_rfc3339(t, offset, Fraction::Shortest);
}

std::expected<OffsetTime, std::string> parse_rfc3339_offset(std::string_view text) {
  Reader r{text};
  CivilTime clock;
  unsigned year = 0, month = 0, day = 0;
  auto step = [&]() -> std::expected<seconds, std::string_view> {
    auto y = r.fixed(4);
    if (!y) return std::unexpected(y.error());
    year = *y;
    if (auto e = r.literal('-'); !e) return std::unexpected(e.error());
    auto mo = r.fixed(2);
    if (!mo) return std::unexpected(mo.error());
    month = *mo;
    if (auto e = r.literal('-'); !e) return std::unexpected(e.error());
    auto d = r.fixed(2);
    if (!d) return std::unexpected(d.error());
    day = *d;
    if (r.at_end()) return std::unexpected(kShort);
    const char sep = r.peek();
    if (sep != 'T' && sep != 't' && sep != ' ') return std::unexpected(kInvalid);
    ++r.pos;
    auto h = r.fixed(2);
    if (!h) return std::unexpected(h.error());
    if (auto e = r.literal(':'); !e) return std::unexpected(e.error());
    auto mi = r.fixed(2);
    if (!mi) return std::unexpected(mi.error());
    if (auto e = r.literal(':'); !e) return std::unexpected(e.error());
    auto s = r.fixed(2);
    if (!s) return std::unexpected(s.error());
    clock.hour = *h;
    clock.minute = *mi;
    clock.second = *s;
    if (!r.at_end() && r.peek() == '.') {
      ++r.pos;
      auto f = r.fraction_digits();
      if (!f) return std::unexpected(f.error());
      clock.nanosecond = *f;
    }
    if (r.at_end()) return std::unexpected(kShort);
    if (r.peek() == 'Z' || r.peek() == 'z') {
      ++r.pos;
      return seconds{0};
    }
    return r.offset(true);
  };
  auto offset = step();
  if (!offset) return std::unexpected(std::string(offset.error()));
  if (!r.at_end()) return std::unexpected(std::string(kTrailing));
  auto civil = check_civil(static_cast<int>(year), month, day, clock);
  if (!civil) return std::unexpected(std::string(civil.error()));
  auto instant = to_instant(*civil, *offset);
  if (!instant) return std::unexpected(std::move(instant.error()));
  return OffsetTime{*instant, *offset};
}

std::expected<SystemTime, std::string> parse_rfc3339(std::string_view text) {
  auto r = parse_rfc3339_offset(text);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->time;
}

// ---- dates ----

bool Date::ok() const {
  if (year < -32767 || year > 32767) return false;
  return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{month},
                                     std::chrono::day{day}}
      .ok();
}

std::optional<Date> make_date(int year, unsigned month, unsigned day) {
  const Date d{year, month, day};
  if (!d.ok()) return std::nullopt;
  return d;
}

std::chrono::sys_days to_sys_days(Date d) {
  return std::chrono::sys_days{std::chrono::year_month_day{
      std::chrono::year{d.year}, std::chrono::month{d.month}, std::chrono::day{d.day}}};
}

Date from_sys_days(std::chrono::sys_days days) {
  const std::chrono::year_month_day ymd{days};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

Date add_days(Date d, std::int64_t n) {
  return from_sys_days(to_sys_days(d) + days{n});
}

std::int64_t days_between(Date from, Date to) {
  return (to_sys_days(to) - to_sys_days(from)).count();
}

std::chrono::weekday weekday(Date d) {
  return std::chrono::weekday{to_sys_days(d)};
}

bool is_weekday(Date d) {
  const auto w = weekday(d);
  return w != std::chrono::Saturday && w != std::chrono::Sunday;
}

CivilTime to_civil(SystemTime t, seconds offset) {
  const auto local = t.time_since_epoch() + nanoseconds{offset};
  const auto day = std::chrono::floor<days>(local);
  const auto since_midnight = local - day;
  const std::int64_t ns = since_midnight.count();
  const std::int64_t secs = ns / kNanosPerSecond;
  CivilTime c;
  c.date = from_sys_days(std::chrono::sys_days{day});
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>((secs / 60) % 60);
  c.second = static_cast<unsigned>(secs % 60);
  c.nanosecond = static_cast<std::uint32_t>(ns % kNanosPerSecond);
  return c;
}

Date utc_date(SystemTime t) {
  return to_civil(t, seconds{0}).date;
}
Date ist_date(SystemTime t) {
  return to_civil(t, kIstOffset).date;
}

std::expected<SystemTime, std::string> to_instant(const CivilTime& civil, seconds offset) {
  if (!civil.date.ok() || !time_fields_ok(civil)) return std::unexpected(std::string(kRange));
  // Years far outside SystemTime's range would overflow sys_days arithmetic below.
  if (civil.date.year < 1500 || civil.date.year > 2500) {
    return std::unexpected(std::string(kRange));
  }
  const std::int64_t day = to_sys_days(civil.date).time_since_epoch().count();
  const std::int64_t secs = day * 86400 + static_cast<std::int64_t>(civil.hour) * 3600 +
                            static_cast<std::int64_t>(civil.minute) * 60 + civil.second -
                            offset.count();
  const __int128 ns = static_cast<__int128>(secs) * kNanosPerSecond + civil.nanosecond;
  if (ns > std::numeric_limits<std::int64_t>::max() ||
      ns < std::numeric_limits<std::int64_t>::min()) {
    return std::unexpected(std::string(kRange));
  }
  return SystemTime{nanoseconds{static_cast<std::int64_t>(ns)}};
}

SystemTime start_of_day(Date d, seconds offset) {
  return SystemTime{
      std::chrono::duration_cast<nanoseconds>(to_sys_days(d).time_since_epoch() - offset)};
}

std::int64_t unix_seconds(SystemTime t) {
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}
std::int64_t unix_millis(SystemTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
SystemTime from_unix_seconds(std::int64_t s) {
  return SystemTime{seconds{s}};
}
SystemTime from_unix_millis(std::int64_t ms) {
  return SystemTime{std::chrono::milliseconds{ms}};
}

// ---- patterns ----

std::string format_pattern(const CivilTime& c, std::string_view pattern, seconds offset) {
  std::string out;
  out.reserve(pattern.size() + 16);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch != '%' || i + 1 >= pattern.size()) {
      out.push_back(ch);
      continue;
    }
    const char d = pattern[++i];
    switch (d) {
      case 'Y':
        append_padded(out, c.date.year, 4);
        break;
      case 'y':
        append_padded(out, ((c.date.year % 100) + 100) % 100, 2);
        break;
      case 'm':
        append_padded(out, c.date.month, 2);
        break;
      case 'd':
        append_padded(out, c.date.day, 2);
        break;
      case 'H':
        append_padded(out, c.hour, 2);
        break;
      case 'M':
        append_padded(out, c.minute, 2);
        break;
      case 'S':
        append_padded(out, c.second, 2);
        break;
      case 'b':
        if (c.date.month >= 1 && c.date.month <= 12) out.append(kMonths[c.date.month - 1]);
        break;
      case '^':
        if (i + 1 < pattern.size() && pattern[i + 1] == 'b') {
          ++i;
          if (c.date.month >= 1 && c.date.month <= 12) {
            out.append(text::upper_ascii(kMonths[c.date.month - 1]));
          }
        } else {
          out.append("%^");
        }
        break;
      case 'z':
        append_offset(out, offset, false);
        break;
      case ':':
        if (i + 1 < pattern.size() && pattern[i + 1] == 'z') {
          ++i;
          append_offset(out, offset, true);
        } else {
          out.append("%:");
        }
        break;
      case '.':
        if (i + 1 < pattern.size() && pattern[i + 1] == 'f') {
          ++i;
          append_fraction(out, c.nanosecond, Fraction::Shortest);
        } else {
          out.append("%.");
        }
        break;
      case '%':
        out.push_back('%');
        break;
      default:
        out.push_back('%');
        out.push_back(d);
        break;
    }
  }
  return out;
}

std::expected<ParsedTime, std::string> parse_pattern(std::string_view text,
                                                     std::string_view pattern) {
  Reader r{text};
  std::optional<int> year;
  std::optional<unsigned> month, day;
  CivilTime clock;
  std::optional<seconds> offset;
  auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };

  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch != '%') {
      if (auto e = r.literal(ch); !e) return fail(e.error());
      continue;
    }
    if (i + 1 >= pattern.size()) return fail(kBadFormat);
    char d = pattern[++i];
    if (d == '^' || d == ':' || d == '.') {
      if (i + 1 >= pattern.size()) return fail(kBadFormat);
      const char next = pattern[++i];
      const bool known =
          (d == '^' && next == 'b') || (d == ':' && next == 'z') || (d == '.' && next == 'f');
      if (!known) return fail(kBadFormat);
      d = d == '.' ? 'f' : next;
    }
    switch (d) {
      case 'Y': {
        auto v = r.digits(1, 4);
        if (!v) return fail(v.error());
        year = static_cast<int>(*v);
        break;
      }
      case 'y': {
        auto v = r.digits(1, 2);
        if (!v) return fail(v.error());
        year = static_cast<int>(*v < 70 ? 2000 + *v : 1900 + *v);
        break;
      }
      case 'm':
      case 'd':
      case 'H':
      case 'M':
      case 'S': {
        auto v = r.digits(1, 2);
        if (!v) return fail(v.error());
        if (d == 'm') month = *v;
        if (d == 'd') day = *v;
        if (d == 'H') clock.hour = *v;
        if (d == 'M') clock.minute = *v;
        if (d == 'S') clock.second = *v;
        break;
      }
      case 'b': {
        if (r.text.size() - r.pos < 3) return fail(kShort);
        unsigned found = 0;
        for (unsigned m = 0; m < 12 && found == 0; ++m) {
          if (text::iequals(r.text.substr(r.pos, 3), kMonths[m])) found = m + 1;
        }
        if (found == 0) return fail(kInvalid);
        r.pos += 3;
        month = found;
        break;
      }
      case 'z': {
        auto v = r.offset(false);
        if (!v) return fail(v.error());
        offset = *v;
        break;
      }
      case 'f': {
        if (!r.at_end() && r.peek() == '.') {
          ++r.pos;
          auto v = r.fraction_digits();
          if (!v) return fail(v.error());
          clock.nanosecond = *v;
        }
        break;
      }
      case '%':
        if (auto e = r.literal('%'); !e) return fail(e.error());
        break;
      default:
        return fail(kBadFormat);
    }
  }
  if (!r.at_end()) return fail(kTrailing);
  if (!year || !month || !day) return fail(kNotEnough);
  auto civil = check_civil(*year, *month, *day, clock);
  if (!civil) return fail(civil.error());
  return ParsedTime{*civil, offset};
}

std::string format_date(Date d) {
  std::string out;
  append_date(out, d);
  return out;
}

std::expected<Date, std::string> parse_date(std::string_view text) {
  auto r = parse_pattern(text, "%Y-%m-%d");
  if (!r) return std::unexpected(std::move(r.error()));
  return r->civil.date;
}

std::string format_expiry(Date d) {
  return format_pattern(CivilTime{d}, "%d%^b%Y");
}

std::expected<Date, std::string> parse_expiry(std::string_view text) {
  auto r = parse_pattern(text, "%d%b%Y");
  if (!r) return std::unexpected(std::move(r.error()));
  return r->civil.date;
}

std::string format_datetime(const CivilTime& civil) {
  std::string out;
  append_date(out, civil.date);
  out.push_back(' ');
  append_clock(out, civil);
  return out;
}

std::string format_offset(seconds offset, bool colon) {
  std::string out;
  append_offset(out, offset, colon);
  return out;
}

}  // namespace foundation::time
