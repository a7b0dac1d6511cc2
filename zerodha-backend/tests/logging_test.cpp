/*
 * Runs the back end's log from filtering and redaction through to the text in its daily files.
 * Most tests open a log of their own through Fixture, move its manual clock, write lines and read
 * the files back. The global tests share the one log of the process, whose secrets and folder stay
 * set from test to test, so they search for marker texts of their own. Tests of a failing set-up
 * run in child processes, because a set-up that has succeeded cannot be repeated with other
 * settings.
 */
#include "zerodha-backend/src/logging/logging.h"

#include "foundation/src/runtime/clock.h"
#include "zerodha-backend/tests/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace zerodha_backend::logging {
namespace {

namespace flog = foundation::log;
namespace ftime = foundation::time;
using testing::read_file;
using testing::TempDir;

// Reads the fields at offset zero, that is as UTC. The result is dereferenced directly, so callers
// must pass a date and time that exist.
ftime::SystemTime utc(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                      std::uint32_t ns = 0) {
  return *ftime::to_instant({{y, mo, d}, h, mi, s, ns}, std::chrono::seconds{0});
}

// A BackendLog in its own folder, its date read from a manual clock, its error stream captured.
struct Fixture {
  // Declared first and so destroyed last: the folder outlasts the log that writes into it.
  TempDir dir;
  // Noon UTC is 17:30 in India on the same date, so lines go to 05-01-2026.log unless a test moves
  // the clock.
  foundation::runtime::ManualClock clock{utc(2026, 1, 5, 12, 0, 0)};
  std::string stderr_text;
  bool stderr_fails = false;
  std::shared_ptr<BackendLog> log;

  explicit Fixture(bool mirror = false) {
    // The callbacks capture this, so a Fixture must stay where it was built while its log is in
    // use.
    auto opened = BackendLog::open({
        .folder = dir.path() / "logs",
        .mirror = mirror,
        .today = [this] { return ftime::ist_date(clock.now()); },
        .write_stderr =
            [this](std::string_view text) {
              // Models a broken error stream: it reports failure and records nothing.
              if (stderr_fails) return false;
              stderr_text += text;
              return true;
            },
    });
    EXPECT_TRUE(opened) << opened.error();
    log = *opened;
  }
  [[nodiscard]] std::string file(std::string_view name) const {
    return read_file(dir.path() / "logs" / name);
  }
};

TEST(DefaultFilterTest, LongestPlainPrefixGoverns) {
  const auto filter = default_log_filter();
  struct Row {
    const char* target;
    flog::Level level;
    bool written;
  };
  // The rows set short prefixes against longer ones. halvex_zurove_lib refuses even Error, yet
  // halvex_zurove_lib::automation lets Info through, so the longer match decides, not the stricter
  // one.
  const Row rows[] = {
      {"zerodha_backend::auth::routes", flog::Level::Info, true},
      {"zerodha_backend::logging::http", flog::Level::Debug, false},
      {"revud_iri_diradad::scheduler", flog::Level::Info, false},
      {"revud_iri_diradad::scheduler", flog::Level::Warn, true},
      {"revud_iri_diradad::auth::client", flog::Level::Info, true},
      {"revud_iri_diradad::market::feed::client", flog::Level::Info, false},
      {"halvex_zurove_lib", flog::Level::Error, false},
      {"halvex_zurove_lib::desktop_broker", flog::Level::Error, false},
      {"halvex_zurove_lib::automation", flog::Level::Info, true},
      {"halvex_zurove_lib::automation", flog::Level::Debug, false},
      {"dhan_backend::feed", flog::Level::Info, false},
      {"quennovar_backend::api", flog::Level::Info, true},
      // Plain text prefixes: no module boundary is required.
      {"zerodha_backendx", flog::Level::Info, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(filter.enabled(r.level, r.target), r.written)
        << r.target << " " << flog::level_name(r.level);
  }
}

TEST(DailyFileTest, NamedAfterTheIndianDate) {
  // Day, month, year, with day and month padded to two digits.
  EXPECT_EQ(daily_log_file_name({2026, 1, 5}), "05-01-2026.log");
  EXPECT_EQ(daily_log_file_name({2025, 12, 31}), "31-12-2025.log");
}

TEST(DailyFileTest, SwitchesAtTheIndianDateChange) {
  Fixture f;
  // India is 5:30 ahead of UTC, so 18:29:59 is 23:59:59 on the 5th and one second later is
  // 00:00:00 on the 6th.
  f.clock.set(utc(2026, 1, 5, 18, 29, 59));
  f.log->write_event("before midnight\n");
  f.clock.set(utc(2026, 1, 5, 18, 30, 0));
  f.log->write_event("after midnight\n");
  f.log->write_event("later\n");
  EXPECT_EQ(f.file("05-01-2026.log"), "before midnight\n");
  EXPECT_EQ(f.file("06-01-2026.log"), "after midnight\nlater\n");
  // A clock that goes back switches as well.
  f.clock.set(utc(2026, 1, 5, 10, 0, 0));
  f.log->write_event("back again\n");
  // The first line is still there, so returning to an earlier day appends to its file and does not
  // truncate it.
  EXPECT_EQ(f.file("05-01-2026.log"), "before midnight\nback again\n");
  EXPECT_TRUE(f.stderr_text.empty());
}

TEST(DailyFileTest, UnopenableNewDayLosesTheLineAndRetriesWithTheNext) {
  Fixture f;
  f.log->write_event("day one\n");
  // A directory under the next day's file name makes the open fail with a known system error,
  // whatever rights the test runs with.
  std::filesystem::create_directory(f.dir.path() / "logs" / "06-01-2026.log");
  f.clock.set(utc(2026, 1, 6, 6, 0, 0));
  f.log->write_event("lost\n");
  // Mirroring is off in this fixture, so the captured text holds just the failure notices and not
  // the lost lines.
  EXPECT_EQ(f.stderr_text, "Zerodha log write failed: Is a directory\n");
  f.log->write_event("lost again\n");  // each line tries again
  EXPECT_EQ(f.stderr_text,
            "Zerodha log write failed: Is a directory\n"
            "Zerodha log write failed: Is a directory\n");
  // 13:00 UTC is 18:30 in India, still the 5th, so the log is back on a day whose file it can
  // write.
  f.clock.set(utc(2026, 1, 5, 13, 0, 0));
  f.log->write_event("still day one\n");  // the old file stayed open meanwhile
  EXPECT_EQ(f.file("05-01-2026.log"), "day one\nstill day one\n");
  f.clock.set(utc(2026, 1, 6, 6, 0, 0));

  std::filesystem::remove(f.dir.path() / "logs" / "06-01-2026.log");
  f.log->write_event("day two\n");
  // Neither lost line turns up here: a line that could not be written is not held back for the
  // next successful open.
  EXPECT_EQ(f.file("06-01-2026.log"), "day two\n");
}

TEST(BackendLogTest, MirrorsRedactedLinesAndKeepsTheFileWhenTheMirrorFails) {
  Fixture f(/*mirror=*/true);
  f.log->register_secret("s3cr3t");
  f.log->write_event("one s3cr3t\n");
  // The mirrored text is already redacted, so a secret reaches neither the error stream nor the
  // file.
  EXPECT_EQ(f.stderr_text, "one [REDACTED]\n");

  f.stderr_text.clear();
  // The file must still receive the second line: a failed mirror write does not stop the file
  // write.
  f.stderr_fails = true;
  f.log->write_event("two\n");
  EXPECT_EQ(f.file("05-01-2026.log"), "one [REDACTED]\ntwo\n");
}

TEST(BackendLogTest, SecretsApplyFromRegistrationOn) {
  Fixture f;
  f.log->write_event("key abcd1234 early\n");
  f.log->register_secret("abcd1234");
  f.log->register_secret("");          // ignored
  f.log->register_secret("abcd1234");  // already listed
  f.log->register_secret("9876");
  // The list keeps the order of registration, with the empty string and the repeat left out.
  EXPECT_EQ(f.log->secrets(), (std::vector<std::string>{"abcd1234", "9876"}));
  f.log->write_event("key abcd1234 late xabcd1234y 9876\n");
  // The first line keeps its key, because redaction happens as a line is written and does not
  // reach back. Matches need no word boundary: xabcd1234y becomes x[REDACTED]y.
  EXPECT_EQ(f.file("05-01-2026.log"),
            "key abcd1234 early\nkey [REDACTED] late x[REDACTED]y [REDACTED]\n");
}

// The files carry order details: private to the user, also a day's file made earlier with wider
// bits.
TEST(BackendLogTest, DailyFilesArePrivateToTheUser) {
  Fixture f;
  f.log->write_event("day one\n");
  const auto logs = f.dir.path() / "logs";
  const auto mode = [&](std::string_view name) {
    return std::filesystem::status(logs / name).permissions();
  };
  EXPECT_EQ(mode("05-01-2026.log"), std::filesystem::perms(0600));
  // The next day's file already exists, world-readable.
  { std::ofstream(logs / "06-01-2026.log") << "earlier\n"; }
  // Set explicitly, because the mode of a new file depends on the umask of the process running the
  // test.
  std::filesystem::permissions(logs / "06-01-2026.log", std::filesystem::perms(0644));
  f.clock.set(utc(2026, 1, 6, 6, 0, 0));
  f.log->write_event("day two\n");
  EXPECT_EQ(f.file("06-01-2026.log"), "earlier\nday two\n");
  // Opening an existing day file narrows its mode from 0644 to 0600 and keeps the content already
  // there.
  EXPECT_EQ(mode("06-01-2026.log"), std::filesystem::perms(0600));
}

// A held secret is redacted while a registration of it lives; one registered for good stays.
TEST(BackendLogTest, AHeldSecretIsDroppedWithItsLastRegistration) {
  Fixture f;
  f.log->register_secret("apikey42");
  // Two holders of one text: it is listed once, but stays redacted until both registrations are
  // gone.
  auto first = f.log->hold_secret("tok123");
  auto second = f.log->hold_secret("tok123");
  auto key = f.log->hold_secret("apikey42");
  // An empty text gives an inactive registration and adds nothing to the list; as a secret it
  // would match everywhere.
  EXPECT_FALSE(f.log->hold_secret("").active());
  EXPECT_EQ(f.log->secrets(), (std::vector<std::string>{"apikey42", "tok123"}));
  f.log->write_event("a tok123 apikey42\n");

  // Assigning an empty registration releases the old one. The second holder still keeps the text
  // redacted in line b.
  first = SecretRegistration();  // one holder left
  f.log->write_event("b tok123\n");
  // A move hands the hold over without adding or dropping one. The source turns inactive, so its
  // own destruction later releases nothing.
  SecretRegistration moved = std::move(second);
  EXPECT_FALSE(second.active());
  f.log->write_event("c tok123\n");
  moved = SecretRegistration();  // the last one
  key = SecretRegistration();    // the key was registered for good as well
  EXPECT_EQ(f.log->secrets(), (std::vector<std::string>{"apikey42"}));
  f.log->write_event("d tok123 apikey42\n");
  EXPECT_EQ(f.file("05-01-2026.log"),
            "a [REDACTED] [REDACTED]\nb [REDACTED]\nc [REDACTED]\nd tok123 [REDACTED]\n");

  // A registration that outlives its log does nothing when it goes.
  auto late = f.log->hold_secret("late");
  // Drops the fixture's reference to the log while late is still alive; late is destroyed at the
  // end of the test and must cope with that.
  f.log.reset();
}

TEST(BackendLogTest, LineLayoutHasIndianTimeLevelMessageAndFields) {
  Fixture f;
  auto sink = backend_log_sink(f.log);
  // One field of each kind: text is quoted and escaped, while number and display values are
  // written bare.
  const flog::Field fields[] = {flog::text("operation", "login"), flog::number("count", 3),
                                flog::display("error", "timed out"),
                                flog::text("note", "two\nlines")};
  // 03:45:00.123 UTC is 09:15:00.123 in India.
  sink->write({flog::Level::Info, "zerodha_backend::auth::routes", "Kite login completed", fields,
               utc(2026, 1, 15, 3, 45, 0, 123'456'789)});
  // The line break and the tab in the message become spaces and the trailing space goes, so one
  // event stays one line.
  sink->write({flog::Level::Warn,
               "zerodha_backend",
               "multi\nline\tmessage ",
               {},
               utc(2026, 1, 15, 3, 45, 1)});
  // The events are dated the 15th but land in the file of the 5th: the file follows the log's own
  // clock, the time stamp the event. Of the .123456789 seconds, three digits are kept.
  EXPECT_EQ(f.file("05-01-2026.log"),
            "2026-01-15T09:15:00.123+05:30  INFO Kite login completed operation=\"login\" "
            "count=3 error=timed out note=\"two\\nlines\"\n"
            "2026-01-15T09:15:01.000+05:30  WARN multi line message\n");
}

TEST(GlobalLoggingTest, LaterSetUpChangesNothing) {
  const auto& first = testing::global_logs_dir();
  TempDir other;
  ::testing::internal::CaptureStderr();
  // Asks for another folder and for mirroring. The call succeeds, but the checks below show that
  // neither takes effect.
  auto again = init_backend_logging(other.path() / "logs", /*mirror=*/true);
  ASSERT_TRUE(again) << again.error();
  flog::info("zerodha_backend::test", "second set-up marker", {flog::text("operation", "test")});
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(backend_logs_dir(), first);
  EXPECT_FALSE(std::filesystem::exists(other.path() / "logs"));
  EXPECT_EQ(err.find("second set-up marker"), std::string::npos);
  const auto today = read_file(first / daily_log_file_name(ist_clock_now()));
  // Searches from the level onwards, since the time stamp in front comes from the real clock and
  // cannot be predicted.
  EXPECT_NE(today.find(" INFO second set-up marker operation=\"test\"\n"), std::string::npos);
  // Filtered out: never written.
  flog::info("halvex_zurove_lib", "desktop marker", {flog::text("operation", "desktop_startup")});
  EXPECT_EQ(read_file(first / daily_log_file_name(ist_clock_now())).find("desktop marker"),
            std::string::npos);
}

TEST(GlobalLoggingTest, RegisteredSecretIsRedactedInLaterLines) {
  (void)testing::global_logs_dir();
  // Written before registration, so this text must stay readable in the file even after the secret
  // is known.
  flog::info("zerodha_backend::test", "early zq81secretx", {});
  register_secret("zq81secretx");
  flog::info("zerodha_backend::test", "late zq81secretx", {});
  const auto today = read_file(testing::global_logs_dir() / daily_log_file_name(ist_clock_now()));
  EXPECT_NE(today.find("early zq81secretx\n"), std::string::npos);
  EXPECT_NE(today.find("late [REDACTED]\n"), std::string::npos);
}

TEST(GlobalLoggingTest, SecretRegisteredThroughTheFoundationHookIsRedacted) {
  (void)testing::global_logs_dir();
  flog::register_secret("hk42tokenvalue");
  flog::info("zerodha_backend::test", "session hk42tokenvalue stored", {});
  const auto today = read_file(testing::global_logs_dir() / daily_log_file_name(ist_clock_now()));
  // The token was registered before its first use, so it must be absent from the whole file, not
  // just from the last line.
  EXPECT_EQ(today.find("hk42tokenvalue"), std::string::npos);
  EXPECT_NE(today.find("session [REDACTED] stored\n"), std::string::npos);
}

// Set-up failures need a process whose logging is not set up yet.
class FreshProcessTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for the child, so the child starts with
  // logging not set up. A plain fork would inherit whatever earlier tests had set up.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FreshProcessTest, SetUpRefusedWhenAnotherSinkOwnsTheLogger) {
  // The child reports through its exit code. std::exit does not destroy locals, so the inner block
  // ends first and lets TempDir clean up its folder.
  EXPECT_EXIT(
      {
        bool ok = false;
        {
          TempDir dir;
          flog::logger().install(std::make_shared<flog::CaptureSink>(), flog::Filter());
          auto r = init_backend_logging(dir.path() / "logs", false);
          ok = !r && r.error() == "Backend logging subscriber already owned by another runtime" &&
               !backend_logs_dir() && !backend_logging_initialized();
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcessTest, SetUpFailsWhenTheFolderCannotBeCreated) {
  // A plain file stands where the parent folder should be, so creating logs below it fails. The
  // message prefix is 35 characters long, so a size above 36 proves that a reason follows. The
  // retry shows that a failed set-up leaves the process free to try again.
  EXPECT_EXIT(
      {
        bool ok = false;
        {
          TempDir dir;
          std::ofstream(dir.path() / "file") << "x";
          auto r = init_backend_logging(dir.path() / "file" / "logs", false);
          ok = !r && r.error().starts_with("Unable to initialize backend logs: ") &&
               r.error().size() > 36 && !backend_logs_dir();
          // A later call may try again.
          auto retry = init_backend_logging(dir.path() / "logs", false);
          ok = ok && retry && backend_logs_dir() == dir.path() / "logs";
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zerodha_backend::logging
