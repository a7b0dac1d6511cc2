/*
 * Checks the conversions between instants, civil dates and times, and their text forms. Expected
 * instants are built with std::chrono alone, so a mistake in the code under test cannot hide in
 * the expectation. Many cases go both ways, formatting an instant and reading the text back, and
 * refusals are compared by their exact message. Civil values carry no offset of their own: it is
 * passed in or returned beside them, and an instant results only when the two are joined.
 */
#include "foundation/src/time/time.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace foundation::time {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// An instant built with std::chrono alone, independent of the code under test.
SystemTime utc(year_month_day ymd, hours h, minutes m, seconds s, nanoseconds ns = 0ns) {
  // The sum is in whole seconds until the cast, and only then are the nanoseconds added.
  return SystemTime{duration_cast<nanoseconds>(sys_days{ymd}.time_since_epoch() + h + m + s) + ns};
}

// By default the fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 123400000 ns does
// not fit in three digits, so it is written as .123400.
TEST(Rfc3339, ShortestExactFraction) {
  struct Case {
    std::int64_t ns;
    Offset offset;
    const char* text;
  };
  const Case cases[] = {
      {0, Offset::Utc, "2026-03-05T04:07:09+00:00"},
      {123000000, Offset::Utc, "2026-03-05T04:07:09.123+00:00"},
      {123400000, Offset::Utc, "2026-03-05T04:07:09.123400+00:00"},
      {123456700, Offset::Utc, "2026-03-05T04:07:09.123456700+00:00"},
      {123456000, Offset::Utc, "2026-03-05T04:07:09.123456+00:00"},
      {1, Offset::Utc, "2026-03-05T04:07:09.000000001+00:00"},
      {250000000, Offset::Ist, "2026-03-05T09:37:09.250+05:30"},
      {0, Offset::Ist, "2026-03-05T09:37:09+05:30"},
      {512000000, Offset::UtcZ, "2026-03-05T04:07:09.512Z"},
      {0, Offset::UtcZ, "2026-03-05T04:07:09Z"},
  };
  for (const auto& c : cases) {
    const SystemTime t = utc(2026y / March / 5, 4h, 7min, 9s, nanoseconds{c.ns});
    EXPECT_EQ(format_rfc3339(t, c.offset), c.text) << c.ns;
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error();
    // Reading the text back gives the same instant to the nanosecond, whichever offset it was
    // written in.
    EXPECT_EQ(*back, t) << c.text;
  }
}

TEST(Rfc3339, WrittenOverABufferKeepsItsStorage) {
  // The longest stamp here has 35 characters, so this text already provides enough capacity and no
  // write needs to allocate.
  std::string out = "an older and longer text than any stamp, to be written over";
  const char* storage = out.data();
  for (std::int64_t ns : {0, 123000000, 1}) {
    const SystemTime t = utc(2026y / March / 5, 4h, 7min, 9s, nanoseconds{ns});
    for (Offset o : {Offset::Utc, Offset::Ist, Offset::UtcZ}) {
      write_rfc3339(out, t, o);
      EXPECT_EQ(out, format_rfc3339(t, o)) << ns;
      // An unchanged address shows that the string was overwritten in place and not replaced.
      EXPECT_EQ(out.data(), storage);
    }
  }
  // The loop's last stamp has 30 characters and this one 25, so a leftover tail would show.
  write_rfc3339(out, utc(2026y / March / 5, 4h, 7min, 9s), Offset::Utc);
  EXPECT_EQ(out, "2026-03-05T04:07:09+00:00");
}

// Stamps in one second, across a second, a day and the epoch, with the offset changing between
// them, read as each alone would.
TEST(Rfc3339, WrittenOneAfterAnotherReadsAsEachAlone) {
  // Despite the name this is 23:59:59 UTC, one second before the day changes; adding 1s lands on 6
  // March.
  const SystemTime midnight = utc(2026y / March / 5, 23h, 59min, 59s);
  const std::vector<SystemTime> times = {
      midnight,
      midnight + nanoseconds{999'999'999},
      midnight + 1s,
      midnight + 1s + 5ms,
      midnight + 1s + 5ms,
      midnight - 24h,
      SystemTime{} - 1ns,
      SystemTime{},
      SystemTime{} + 1ns,
  };
  std::string out;
  for (Offset o : {Offset::Utc, Offset::Ist, Offset::UtcZ}) {
    for (const SystemTime t : times) {
      // Each instant is written under o and then under Ist, so the offset switches while the time
      // stands still; when o is Ist, the same stamp is simply repeated.
      for (Offset other : {o, Offset::Ist}) {
        write_rfc3339(out, t, other);
        EXPECT_EQ(out, format_rfc3339(t, other));
      }
    }
  }
}

// Every field keeps its fixed width with leading zeros.
TEST(Rfc3339, FieldsArePaddedToTheirWidth) {
  struct Case {
    SystemTime at;
    Offset offset;
    const char* text;
  };
  // The years 1700 and 2261 lie near the two ends of what signed 64-bit nanoseconds around 1970
  // can hold. In the 1700 case 01:09:08 plus 5:30 gives 06:39:08.
  const Case cases[] = {
      {utc(1970y / January / 1, 0h, 0min, 0s), Offset::Utc, "1970-01-01T00:00:00+00:00"},
      {utc(2026y / January / 2, 3h, 4min, 5s, 7ms), Offset::Utc, "2026-01-02T03:04:05.007+00:00"},
      {utc(1700y / February / 3, 1h, 9min, 8s), Offset::Ist, "1700-02-03T06:39:08+05:30"},
      {utc(2261y / December / 31, 23h, 59min, 59s), Offset::UtcZ, "2261-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.at, c.offset), c.text);
}

TEST(Rfc3339, FixedFractionsAndDayBoundaries) {
  const SystemTime t = utc(2026y / March / 5, 4h, 7min, 9s, 123456700ns);
  EXPECT_EQ(format_rfc3339(t, Offset::Ist, Fraction::Millis), "2026-03-05T09:37:09.123+05:30");
  // A fixed precision cuts and does not round: 123456700 ns would otherwise end in .123457.
  EXPECT_EQ(format_rfc3339(t, Offset::Utc, Fraction::Micros), "2026-03-05T04:07:09.123456+00:00");
  EXPECT_EQ(format_rfc3339(t, Offset::Utc, Fraction::None), "2026-03-05T04:07:09+00:00");
  // Asked for explicitly, the digits are written even when they are all zero, unlike in the
  // default form.
  EXPECT_EQ(format_rfc3339(utc(2026y / March / 5, 4h, 7min, 9s), Offset::Utc, Fraction::Nanos),
            "2026-03-05T04:07:09.000000000+00:00");
  EXPECT_EQ(format_rfc3339(utc(2026y / March / 5, 4h, 7min, 9s), Offset::Utc, Fraction::Millis),
            "2026-03-05T04:07:09.000+00:00");

  // The Indian day starts at 18:30 UTC of the day before.
  EXPECT_EQ(format_rfc3339(utc(2026y / December / 31, 18h, 30min, 0s), Offset::Ist),
            "2027-01-01T00:00:00+05:30");
  // One second earlier, 18:29:59 plus 5:30 is 23:59:59, still the old day and the old year.
  EXPECT_EQ(format_rfc3339(utc(2026y / December / 31, 18h, 29min, 59s), Offset::Ist),
            "2026-12-31T23:59:59+05:30");
  // Before 1970 the fraction still counts forward from the whole second below.
  EXPECT_EQ(format_rfc3339(SystemTime{-500ms}, Offset::UtcZ), "1969-12-31T23:59:59.500Z");
  // Any whole-minute offset.
  EXPECT_EQ(format_rfc3339(utc(2026y / March / 5, 4h, 7min, 9s), -seconds{3600 + 1800}),
            "2026-03-05T02:37:09-01:30");
}

// The reader returns the instant and the offset it was written with, so texts from different zones
// can compare equal in time and still differ in offset.
TEST(Rfc3339, ReadingForms) {
  const SystemTime t = utc(2026y / March / 5, 4h, 7min, 9s);
  struct Case {
    const char* text;
    SystemTime time;
    seconds offset;
  };
  // The offset is subtracted to reach UTC: 09:37:09+05:30 gives 04:07:09, and 23:07:09-05:00 on
  // the 4th gives 04:07:09 on the 5th. Fraction digits after the ninth are dropped.
  const Case cases[] = {
      {"2026-03-05T04:07:09Z", t, 0s},
      {"2026-03-05t04:07:09z", t, 0s},
      {"2026-03-05 04:07:09+00:00", t, 0s},
      {"2026-03-05T09:37:09+05:30", t, 19800s},
      {"2026-03-04T23:07:09-05:00", t, -18000s},
      {"2026-03-05T04:07:09.5Z", t + 500ms, 0s},
      {"2026-03-05T04:07:09.123456789123Z", t + 123456789ns, 0s},
      {"2026-03-05T04:07:09-00:00", t, 0s},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339_offset(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->time, c.time) << c.text;
    EXPECT_EQ(r->offset, c.offset) << c.text;
  }
}

TEST(Rfc3339, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A field outside its own limits, such as month 13 or hour 24, is "out of range", while 29
  // February 2026 has valid fields but names no real day. The year 3000 is well formed yet too far
  // away for 64-bit nanoseconds.
  const Case cases[] = {
      {"", "premature end of input"},
      {"2026-03-05", "premature end of input"},
      {"2026-03-05T04:07:09", "premature end of input"},
      {"2026-03-05X04:07:09Z", "input contains invalid characters"},
      {"2026-3-05T04:07:09Z", "input contains invalid characters"},
      {"2026-03-05T04:07:09.Z", "input contains invalid characters"},
      {"2026-03-05T04:07:09+0530", "input contains invalid characters"},
      {"2026-03-05T04:07:09Z ", "trailing input"},
      {"2026-13-05T04:07:09Z", "input is out of range"},
      {"2026-03-05T24:00:00Z", "input is out of range"},
      {"2026-03-05T04:60:00Z", "input is out of range"},
      {"2026-03-05T04:07:09+24:00", "input is out of range"},
      {"2026-02-29T04:07:09Z", "no possible date and time matching input"},
      {"3000-01-01T00:00:00Z", "input is out of range"},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Rfc3339, RandomInstantsRoundTrip) {
  // The fixed seed makes the sequence repeatable, so a failing instant turns up again on the next
  // run.
  std::mt19937_64 rng(42);
  const std::int64_t lo = -2'000'000'000'000'000'000;  // 1906
  const std::int64_t hi = 8'000'000'000'000'000'000;   // 2223
  std::uniform_int_distribution<std::int64_t> dist(lo, hi);
  for (int i = 0; i < 5000; ++i) {
    std::int64_t ns = dist(rng);
    // Mix in whole seconds, milliseconds and microseconds.
    if (i % 4 == 1) ns -= ns % 1'000'000'000;
    // For a negative ns the remainder is negative too, so the subtraction moves towards 1970 and
    // still leaves a whole unit: -1500000 becomes -1000000. Values with i % 4 == 0 keep all nine
    // digits.
    if (i % 4 == 2) ns -= ns % 1'000'000;
    if (i % 4 == 3) ns -= ns % 1'000;
    const SystemTime t{nanoseconds{ns}};
    for (Offset o : {Offset::Utc, Offset::UtcZ, Offset::Ist}) {
      const std::string text = format_rfc3339(t, o);
      auto back = parse_rfc3339(text);
      ASSERT_TRUE(back.has_value()) << text;
      // Stops at the first mismatch, so a systematic error does not print thousands of failures.
      ASSERT_EQ(*back, t) << text;
    }
  }
}

TEST(Dates, Arithmetic) {
  // The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_TRUE((Date{2024, 2, 29}.ok()));
  EXPECT_FALSE((Date{2023, 2, 29}.ok()));
  EXPECT_FALSE((Date{2023, 0, 1}.ok()));
  EXPECT_FALSE(make_date(2023, 4, 31).has_value());
  EXPECT_EQ(make_date(2024, 2, 29), (Date{2024, 2, 29}));

  EXPECT_EQ(add_days({2024, 2, 28}, 1), (Date{2024, 2, 29}));
  // 2024 is a leap year, so two days after the 28th is 1 March.
  EXPECT_EQ(add_days({2024, 2, 28}, 2), (Date{2024, 3, 1}));
  EXPECT_EQ(add_days({2026, 1, 1}, -1), (Date{2025, 12, 31}));
  EXPECT_EQ(add_days({2026, 1, 1}, 29), (Date{2026, 1, 30}));
  // Counts from the first date to the second: 365 days through 2025 plus one. Swapping the
  // arguments changes only the sign.
  EXPECT_EQ(days_between({2025, 1, 1}, {2026, 1, 2}), 366);
  EXPECT_EQ(days_between({2026, 1, 2}, {2025, 1, 1}), -366);

  EXPECT_EQ(weekday({2026, 3, 5}), Thursday);
  EXPECT_EQ(weekday({1970, 1, 1}), Thursday);
  EXPECT_TRUE(is_weekday({2026, 3, 6}));
  // 5 March 2026 is a Thursday, so the 7th and 8th are the weekend.
  EXPECT_FALSE(is_weekday({2026, 3, 7}));
  EXPECT_FALSE(is_weekday({2026, 3, 8}));

  // The month outranks the day: comparing days first would put the 31st after the 1st.
  EXPECT_LT((Date{2026, 1, 31}), (Date{2026, 2, 1}));
  EXPECT_LT((Date{2025, 12, 31}), (Date{2026, 1, 1}));
}

TEST(Dates, OfInstants) {
  EXPECT_EQ(utc_date(utc(2026y / January / 5, 18h, 29min, 59s)), (Date{2026, 1, 5}));
  // The Indian date changes at 18:30 UTC, so this instant and the one a second later fall on
  // different days there.
  EXPECT_EQ(ist_date(utc(2026y / January / 5, 18h, 29min, 59s)), (Date{2026, 1, 5}));
  EXPECT_EQ(ist_date(utc(2026y / January / 5, 18h, 30min, 0s)), (Date{2026, 1, 6}));
  // Rounds down to the day below; truncating towards zero would give 1 January 1970.
  EXPECT_EQ(utc_date(SystemTime{-1ns}), (Date{1969, 12, 31}));

  // 04:07 UTC plus 5:30 is 09:37, and the nanoseconds pass through untouched.
  const CivilTime c = to_civil(utc(2026y / March / 5, 4h, 7min, 9s, 5ns), Offset::Ist);
  EXPECT_EQ(c, (CivilTime{{2026, 3, 5}, 9, 37, 9, 5}));

  // 15:30 IST on an expiry date is 10:00 UTC.
  auto close = to_instant({{2026, 3, 26}, 15, 30, 0}, kIstOffset);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(*close, utc(2026y / March / 26, 10h, 0min, 0s));
  // Midnight in India is 18:30 UTC on the previous date.
  EXPECT_EQ(start_of_day({2026, 3, 26}, kIstOffset), utc(2026y / March / 25, 18h, 30min, 0s));
  EXPECT_EQ(start_of_day({2026, 3, 26}, 0s), utc(2026y / March / 26, 0h, 0min, 0s));
  EXPECT_FALSE(to_instant({{2026, 2, 30}, 0, 0, 0}, 0s).has_value());
  // Hour 24 is refused and not carried over into the next day.
  EXPECT_FALSE(to_instant({{2026, 3, 1}, 24, 0, 0}, 0s).has_value());

  // Also rounds down, so one nanosecond before 1970 is already millisecond -1 and not 0.
  EXPECT_EQ(unix_millis(SystemTime{-1ns}), -1);
  EXPECT_EQ(unix_seconds(SystemTime{1999ms}), 1);
  EXPECT_EQ(from_unix_millis(1'767'225'600'123), utc(2026y / January / 1, 0h, 0min, 0s, 123ms));
  EXPECT_EQ(from_unix_seconds(86400), utc(1970y / January / 2, 0h, 0min, 0s));
}

TEST(Patterns, DateTexts) {
  EXPECT_EQ(format_date({2026, 12, 5}), "2026-12-05");
  EXPECT_EQ(format_expiry({2026, 12, 5}), "05DEC2026");
  EXPECT_EQ(format_expiry({2025, 3, 27}), "27MAR2025");
  // The 999 ns are left out, since this form stops at whole seconds.
  EXPECT_EQ(format_datetime({{2026, 12, 5}, 9, 15, 0, 999}), "2026-12-05 09:15:00");
  EXPECT_EQ(format_pattern({{2026, 1, 5}}, "%d-%m-%Y"), "05-01-2026");
  // %b writes the month as "Jan", whereas the expiry format above puts it in capitals.
  EXPECT_EQ(format_pattern({{2026, 1, 5}}, "%d%b%y"), "05Jan26");
  // %.f brings its own dot and the shortest exact fraction, %z writes the offset without a colon
  // and %:z with one, and %% is a literal percent sign.
  EXPECT_EQ(
      format_pattern({{2026, 1, 5}, 9, 15, 2, 250000000}, "%H:%M:%S%.f %z %:z %%", kIstOffset),
      "09:15:02.250 +0530 +05:30 %");
  // 19800 seconds are 5 hours 30 minutes; the flag chooses the colon.
  EXPECT_EQ(format_offset(-19800s, false), "-0530");
  EXPECT_EQ(format_offset(0s, true), "+00:00");

  struct Good {
    const char* text;
    Date date;
  };
  // Reading is looser than writing: month and day may have one digit, though they are always
  // written here with two.
  const Good ymd[] = {
      {"2026-12-05", {2026, 12, 5}}, {"2024-02-29", {2024, 2, 29}}, {"2026-1-5", {2026, 1, 5}}};
  for (const auto& g : ymd) {
    auto r = parse_date(g.text);
    ASSERT_TRUE(r.has_value()) << g.text;
    EXPECT_EQ(*r, g.date) << g.text;
  }
  // Month names are matched in any case, and the day may drop its leading zero.
  const Good expiries[] = {{"05DEC2026", {2026, 12, 5}},
                           {"5dec2026", {2026, 12, 5}},
                           {"27Mar2025", {2025, 3, 27}},
                           {"03APR2025", {2025, 4, 3}}};
  for (const auto& g : expiries) {
    auto r = parse_expiry(g.text);
    ASSERT_TRUE(r.has_value()) << g.text;
    EXPECT_EQ(*r, g.date) << g.text;
  }
  // A two-digit year gets its century from its value: 25 is read as 2025, but 70 as 1970.
  EXPECT_EQ(parse_pattern("27MAR25", "%d%b%y")->civil.date, (Date{2025, 3, 27}));
  EXPECT_EQ(parse_pattern("27MAR70", "%d%b%y")->civil.date, (Date{1970, 3, 27}));

  struct Bad {
    const char* text;
    const char* error;
  };
  // The message tells how reading stopped: text that ends too soon, a character that does not fit,
  // a field beyond its limits, a day that does not exist, or something left over. Blanks are not
  // skipped at either end, and the year takes four digits, so the fifth in "20261" meets the place
  // of the dash.
  const Bad bad_dates[] = {
      {"", "premature end of input"},
      {"2026-12", "premature end of input"},
      {"2024-02-30", "no possible date and time matching input"},
      {"2026-13-01", "input is out of range"},
      {"2026-12-05x", "trailing input"},
      {"2026-12-05 ", "trailing input"},
      {"2026/12/05", "input contains invalid characters"},
      {" 2026-12-05", "input contains invalid characters"},
      {"-12-05", "input contains invalid characters"},
      {"2026--05", "input contains invalid characters"},
      {"20261-12-05", "input contains invalid characters"},
  };
  for (const auto& b : bad_dates) {
    auto r = parse_date(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
  EXPECT_EQ(parse_expiry("05DEX2026").error(), "input contains invalid characters");
  EXPECT_EQ(parse_expiry("05DEC").error(), "premature end of input");
  EXPECT_EQ(parse_expiry("31FEB2026").error(), "no possible date and time matching input");
  EXPECT_EQ(parse_pattern("x", "%Q").error(), "bad or unsupported format string");
  // Both fields are read correctly, but a time without a date does not identify a moment, so the
  // result is refused.
  EXPECT_EQ(parse_pattern("09:15", "%H:%M").error(),
            "input is not enough for unique date and time");
}

TEST(Patterns, DateTimesWithOffsets) {
  auto kite = parse_pattern("2026-03-05T09:15:00+0530", "%Y-%m-%dT%H:%M:%S%z");
  ASSERT_TRUE(kite.has_value()) << kite.error();
  EXPECT_EQ(kite->offset, 19800s);
  // The parsed fields stay in local time until the offset is applied: 09:15 less 5:30 is 03:45
  // UTC.
  EXPECT_EQ(to_instant(kite->civil, *kite->offset).value(), utc(2026y / March / 5, 3h, 45min, 0s));

  // %z takes the offset with or without a colon, and ".5" is scaled to 500000000 ns, not read as
  // 5.
  auto frac = parse_pattern("2026-03-05T09:15:00.5+05:30", "%Y-%m-%dT%H:%M:%S%.f%z");
  ASSERT_TRUE(frac.has_value()) << frac.error();
  EXPECT_EQ(frac->civil.nanosecond, 500000000u);
  // %.f may match nothing, which leaves the nanoseconds at 0. With no %z in the pattern the offset
  // stays empty, so a caller must check it before use.
  auto no_frac = parse_pattern("2026-03-05T09:15:00", "%Y-%m-%dT%H:%M:%S%.f");
  ASSERT_TRUE(no_frac.has_value()) << no_frac.error();
  EXPECT_FALSE(no_frac->offset.has_value());
  EXPECT_EQ(no_frac->civil, (CivilTime{{2026, 3, 5}, 9, 15, 0, 0}));

  auto spaced = parse_pattern("2026-12-05 09:15:07", "%Y-%m-%d %H:%M:%S");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(format_datetime(spaced->civil), "2026-12-05 09:15:07");

  // The offset needs its minutes as well: "+05" ends too early.
  EXPECT_EQ(parse_pattern("2026-03-05T09:15:00+05", "%Y-%m-%dT%H:%M:%S%z").error(),
            "premature end of input");
  // Second 60 is refused, so a leap second cannot be read.
  EXPECT_EQ(parse_pattern("2026-03-05T09:15:60+0530", "%Y-%m-%dT%H:%M:%S%z").error(),
            "input is out of range");
}

}  // namespace
}  // namespace foundation::time
