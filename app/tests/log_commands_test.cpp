/*
 * Exercises the commands that list day logs and read one day's lines, using real files in a
 * temporary folder. Each test builds its own folder, so they share no state and can run in any
 * order. Folder names and dates go in, and what comes back is either a value or an error text,
 * which the tests compare in full or by its fixed prefix. The last test turns fixed UTC instants
 * into day names, so it does not depend on the clock or time zone of the machine.
 */
#include "app/src/log_commands.h"

#include "platform/tests/temp_env.h"

#include <gtest/gtest.h>

#include <fstream>

namespace app {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

// Binary mode keeps "\r\n" exactly as given, which the line-splitting test relies on. The stream
// closes on return, so the content is on disk before the command reads it.
void write_log(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(LogCommands, ListsOnlyDayFilesNewestFirst) {
  TempDir logs;
  for (const char* name : {"28-02-2026.log", "05-03-2026.log", "01-01-2025.log", "notes.log",
                           "5-3-2026.log", "05-03-2026.txt", "ab-cd-efgh.log", "0503-2026x.log"}) {
    write_log(logs.path() / name, "x\n");
  }
  auto dates = log_dates(logs.path());
  ASSERT_TRUE(dates.has_value()) << dates.error();
  // Names are filtered by shape alone, two, two and four characters between dashes, so
  // "ab-cd-efgh" is listed although it is no date. It comes first because its key "efgh-cd-ab"
  // sorts above "2026-03-05": letters follow digits in byte order.
  EXPECT_EQ(*dates,
            (std::vector<std::string>{"ab-cd-efgh", "05-03-2026", "28-02-2026", "01-01-2025"}));
  EXPECT_EQ(log_file_date_key("ab-cd-efgh"), "efgh-cd-ab");
  EXPECT_EQ(log_file_date_key("05-03-2026"), "2026-03-05");
  // A text without dashes at both expected places comes back unchanged as its own key.
  EXPECT_EQ(log_file_date_key("0503-2026"), "0503-2026");
}

TEST(LogCommands, ReadsOneDaysLines) {
  TempDir logs;
  write_log(logs.path() / "05-03-2026.log", "first\r\nsecond\nthird\r\n");
  write_log(logs.path() / "06-03-2026.log", "a\n\nb");
  auto lines = logs_for_date(logs.path(), "05-03-2026");
  ASSERT_TRUE(lines.has_value()) << lines.error();
  EXPECT_EQ(*lines, (std::vector<std::string>{"first", "second", "third"}));
  // An empty line in the middle is kept, and so is a last line with no newline after it.
  EXPECT_EQ(logs_for_date(logs.path(), "06-03-2026").value(),
            (std::vector<std::string>{"a", "", "b"}));
  // A day with no file is an empty list, not an error.
  EXPECT_EQ(logs_for_date(logs.path(), "07-03-2026").value(), std::vector<std::string>{});
  // The byte 0xFF never occurs in UTF-8, and one such byte fails the whole read instead of
  // dropping a line.
  write_log(logs.path() / "08-03-2026.log", "bad \xff byte\n");
  auto bad = logs_for_date(logs.path(), "08-03-2026");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("failed to read log file: ")) << bad.error();
}

TEST(LogCommands, OnlyCanonicalDatesFormAFileName) {
  TempDir logs;
  fs::create_directories(logs.path() / "sub");
  write_log(logs.path() / "sub" / "x.log", "secret\n");
  // Reading is stricter than listing: 31-02-2026 has the right shape but names no real day, and
  // 05-13-2026 has no such month.
  for (const char* date : {"5-3-2026", "31-02-2026", "05-13-2026", "05/03/2026", "05-03-26",
                           "../sub/x", "05-03-2026/../../etc", "", " 05-03-2026"}) {
    auto r = logs_for_date(logs.path(), date);
    ASSERT_FALSE(r.has_value()) << date;
    EXPECT_EQ(r.error(), "Invalid log date") << date;
  }
}

TEST(LogCommands, BeforeTheLogsAreStartedEveryCommandSaysSo) {
  EXPECT_EQ(log_dates(std::nullopt).error(), "Backend logging is not initialized");
  EXPECT_EQ(logs_for_date(std::nullopt, "05-03-2026").error(),
            "Backend logging is not initialized");
  // The date is checked first.
  EXPECT_EQ(logs_for_date(std::nullopt, "5-3-2026").error(), "Invalid log date");
  TempDir tmp;
  // A folder that was given but does not exist is a read failure, with a different text from logs
  // that were never started.
  auto missing = log_dates(tmp.path() / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("failed to read logs dir: ")) << missing.error();
}

TEST(LogCommands, TodayIsTheIndianCalendarDay) {
  using namespace std::chrono;
  const auto at = [](int y, int mo, int d, int h, int mi) {
    return time_point_cast<nanoseconds>(sys_days{year{y} / mo / d} + hours{h} + minutes{mi});
  };
  // India is 5 h 30 min ahead of UTC: 20:00 becomes 01:30 on the 6th, 18:29 is still 23:59 on the
  // 5th, and 18:30 on 31 December is exactly midnight of the new year.
  EXPECT_EQ(log_date_text(at(2026, 3, 5, 20, 0)), "06-03-2026");
  EXPECT_EQ(log_date_text(at(2026, 3, 5, 18, 29)), "05-03-2026");
  EXPECT_EQ(log_date_text(at(2026, 12, 31, 18, 30)), "01-01-2027");
}

}  // namespace
}  // namespace app
