/*
 * Checks logging from the filter decision to the finished line. A logger asks its filter whether a
 * level may pass for a target, stamps the record with its time source and hands it to the one
 * installed sink. Capture sinks keep events for inspection, and a line sink passes formatted text
 * to a callback. Most tests use their own Logger; the one for the free functions and the macro
 * uses the process-wide logger and must reset it afterwards.
 */
#include "foundation/src/log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace foundation::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A plain function, so its address can serve as a logger's time source and every stamp is
// predictable. India is 5 h 30 min ahead, hence 03:45 becomes 09:15.
SystemTime fixed_time() {
  // 2026-01-15T03:45:00.123456Z, which is 09:15:00.123 in India.
  return SystemTime{duration_cast<nanoseconds>(sys_days{2026y / January / 15}.time_since_epoch() +
                                               3h + 45min + 123456us)};
}

TEST(LogLevels, NamesAndParsing) {
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  // Padded names are five characters wide with the spaces in front, which keeps messages aligned
  // in the output.
  EXPECT_EQ(level_padded(Level::Trace), "TRACE");
  EXPECT_EQ(level_padded(Level::Info), " INFO");
  EXPECT_EQ(level_padded(Level::Warn), " WARN");
  EXPECT_EQ(level_padded(Level::Error), "ERROR");
  EXPECT_EQ(parse_level("info"), Level::Info);
  EXPECT_EQ(parse_level("Debug"), Level::Debug);
  // An unknown name is reported as nullopt, not replaced by some default level.
  EXPECT_EQ(parse_level("loud"), std::nullopt);
  // Filtering depends on this order: a level passes when it is not below the threshold.
  EXPECT_LT(Level::Trace, Level::Debug);
  EXPECT_LT(Level::Warn, Level::Error);
}

TEST(LogFilter, LongestPrefixOnModulePaths) {
  Filter f(Level::Warn);
  f.set("broker", Level::Error).set("broker::auth", Level::Debug).set("broker::auth::mute", kNever);
  struct Case {
    const char* target;
    std::optional<Level> threshold;
  };
  // Among matching prefixes the longest wins: "broker::auth::client" matches both "broker" and
  // "broker::auth" and gets Debug. A prefix has to end at "::" or at the end of the target, so
  // "brokerage" falls to the default Warn.
  const Case cases[] = {
      {"broker", Level::Error},
      {"broker::market::feed", Level::Error},
      {"broker::auth", Level::Debug},
      {"broker::auth::client", Level::Debug},
      {"broker::auth::mute", kNever},
      {"broker::auth::mute::deep", kNever},
      {"broker::authority", Level::Error},  // "broker::auth" is not a module prefix of it
      {"brokerage", Level::Warn},
      {"other", Level::Warn},
      {"", Level::Warn},
  };
  for (const auto& c : cases) EXPECT_EQ(f.threshold(c.target), c.threshold) << c.target;
  EXPECT_TRUE(f.enabled(Level::Debug, "broker::auth::client"));
  EXPECT_FALSE(f.enabled(Level::Trace, "broker::auth::client"));
  EXPECT_FALSE(f.enabled(Level::Error, "broker::auth::mute"));
  // The minimum over the default and all prefixes: Warn, Error, Debug and the muted one give
  // Debug.
  EXPECT_EQ(f.lowest(), Level::Debug);

  // Setting a prefix again replaces it.
  f.set("broker::auth", Level::Info);
  EXPECT_EQ(f.threshold("broker::auth::client"), Level::Info);
}

TEST(LogFilter, TextPrefixMatchAndDirectives) {
  // Adjacent literals are joined, and the first break falls inside a directive, between
  // "quennovar_backend=" and "info". The length check below catches a character lost in such a
  // split.
  const std::string directives =
      "zerodha_backend=info,halvex_zerodha_lib=info,halvex_quennovar_lib=info,quennovar_backend="
      "info,revud_iri_diradad=warn,revud_iri_diradad::auth=info,dhan_backend=warn";
  ASSERT_EQ(directives.size(), 163u);
  auto parsed = Filter::parse(directives, Filter::Match::Text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const Filter& f = *parsed;
  EXPECT_TRUE(f.enabled(Level::Info, "zerodha_backend::auth::routes"));
  EXPECT_FALSE(f.enabled(Level::Debug, "zerodha_backend::logging::http"));
  EXPECT_FALSE(f.enabled(Level::Info, "revud_iri_diradad::scheduler"));
  EXPECT_TRUE(f.enabled(Level::Warn, "revud_iri_diradad::scheduler"));
  EXPECT_TRUE(f.enabled(Level::Info, "revud_iri_diradad::auth::client"));
  // Only the "auth" part is raised to info; this target matches just the shorter prefix, whose
  // threshold is warn.
  EXPECT_FALSE(f.enabled(Level::Info, "revud_iri_diradad::market::feed::client"));
  // No directive names this target and there is no bare level to act as default, so even Error is
  // held back.
  EXPECT_FALSE(f.enabled(Level::Error, "halvex_zurove_lib"));
  EXPECT_FALSE(f.enabled(Level::Error, "halvex_zurove_lib::desktop_broker"));
  // Plain text prefixes also match inside a name.
  EXPECT_TRUE(f.enabled(Level::Info, "zerodha_backend_tools"));

  // Spaces around names, levels and commas are ignored. A bare word that is a level sets the
  // default, "off" silences a prefix, and any other bare word is a target that passes everything
  // from Trace up.
  auto g = Filter::parse(" warn , net::http = debug, db=off, quiet_target ");
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(g->threshold("anything"), Level::Warn);
  EXPECT_EQ(g->threshold("net::http::server"), Level::Debug);
  EXPECT_EQ(g->threshold("db"), kNever);
  EXPECT_EQ(g->threshold("quiet_target::x"), Level::Trace);
  // Without a bare level nothing unlisted passes.
  EXPECT_EQ(Filter::parse("a=info")->threshold("b"), kNever);

  EXPECT_EQ(Filter::parse("a=loud").error(), "invalid filter directive: a=loud");
  EXPECT_EQ(Filter::parse("=info").error(), "invalid filter directive: =info");
  // Neither a level nor a usable target because of the inner space, so it is refused instead of
  // becoming a prefix that matches nothing.
  EXPECT_EQ(Filter::parse("two words").error(), "invalid filter directive: two words");
}

TEST(LogLine, Layout) {
  // Covers each way a value is shown: plain pairs and text() are quoted, while display(), number()
  // and boolean() are bare. The "odd" value mixes characters that need escaping.
  const Field fields[] = {
      {"operation", "login"},
      number("count", 3),
      display("error", "timed out"),
      number("price", 101.5),
      number("whole", 250.0),
      boolean("ok", false),
      text("odd", "a\"b\\c\nd\te\x1b\x7f"),
  };
  const Record r{Level::Info, "zerodha_backend::auth", "Kite login completed", fields,
                 fixed_time()};
  EXPECT_EQ(format_line(r),
            "2026-01-15T09:15:00.123+05:30  INFO Kite login completed operation=\"login\" "
            "count=3 error=timed out price=101.5 whole=250.0 ok=false "
            "odd=\"a\\\"b\\\\c\\nd\\te\\u{1b}\\u{7f}\"");
  const Record e{Level::Error, "x", "Failed", {}, fixed_time()};
  // Without fields the line ends right after the message, with no trailing space.
  EXPECT_EQ(format_line(e), "2026-01-15T09:15:00.123+05:30 ERROR Failed");
  EXPECT_EQ(number("nan", std::numeric_limits<double>::quiet_NaN()).value, "NaN");
  EXPECT_EQ(number("neg", -std::numeric_limits<double>::infinity()).value, "-inf");
  // The largest unsigned value would come out as -1 if it passed through a signed type.
  EXPECT_EQ(number("u", std::numeric_limits<std::uint64_t>::max()).value, "18446744073709551615");
}

TEST(LogLogger, FiltersStampsAndReplacesSinks) {
  Logger logger;
  // Without a sink nothing is enabled, whatever the level, so callers can skip building a message.
  EXPECT_FALSE(logger.enabled(Level::Error, "a"));
  logger.emit(Level::Error, "a", "dropped", {});  // no sink: nowhere, no failure

  auto first = std::make_shared<CaptureSink>();
  logger.set_time_source(&fixed_time);
  logger.install(first, Filter(Level::Info).set("a::noisy", Level::Error));
  EXPECT_TRUE(logger.has_sink());
  // Refused because a sink is present. The first sink has to stay in place, as the events it
  // receives below confirm.
  EXPECT_FALSE(logger.install_if_empty(std::make_shared<CaptureSink>(), Filter()));

  // Of these four events two survive: Debug is below the default Info, and Warn is below the Error
  // set for "a::noisy", which also covers "a::noisy::c".
  logger.emit(Level::Info, "a::b", "kept", {{"operation", "x"}, number("n", 1), {"z", "last"}});
  logger.emit(Level::Debug, "a::b", "below the default", {});
  logger.emit(Level::Warn, "a::noisy::c", "below its prefix", {});
  logger.emit(Level::Error, "a::noisy", "at its prefix", {});

  auto events = first->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "kept");
  EXPECT_EQ(events[0].target, "a::b");
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].time, fixed_time());
  ASSERT_EQ(events[0].fields.size(), 3u);
  // The kind is kept beside the text, since it decides whether a value is quoted: "x" is Text, the
  // number 1 is Bare.
  EXPECT_EQ(events[0].fields[0], (CaptureSink::OwnedField{"operation", "x", FieldKind::Text}));
  EXPECT_EQ(events[0].fields[1], (CaptureSink::OwnedField{"n", "1", FieldKind::Bare}));
  EXPECT_EQ(events[0].fields[2].key, "z");
  EXPECT_EQ(events[0].field("operation"), "x");
  EXPECT_EQ(events[0].field("missing"), std::nullopt);
  EXPECT_EQ(events[1].message, "at its prefix");

  auto second = std::make_shared<CaptureSink>();
  // Installing replaces the filter along with the sink. The Error rule for "a::noisy" is gone, so
  // Trace passes there, and the first sink stays at two events.
  logger.install(second, Filter(Level::Trace));
  logger.emit(Level::Trace, "a::noisy", "now passes", {});
  EXPECT_EQ(first->events().size(), 2u);
  ASSERT_EQ(second->events().size(), 1u);

  logger.set_filter(Filter(kNever));
  EXPECT_FALSE(logger.enabled(Level::Error, "a"));
  logger.emit(Level::Error, "a", "never", {});
  EXPECT_EQ(second->events().size(), 1u);

  // Opens the filter again before the reset, so that the refusal below can only come from the
  // missing sink.
  logger.set_filter(Filter(Level::Info));
  logger.reset();
  EXPECT_FALSE(logger.has_sink());
  EXPECT_FALSE(logger.enabled(Level::Error, "a"));
  EXPECT_TRUE(logger.install_if_empty(second, Filter(Level::Info)));
}

// Stands for a sink whose output fails on every record.
struct ThrowingSink final : Sink {
  void write(const Record&) override { throw std::runtime_error("disk full"); }
};

TEST(LogLogger, FailingSinkDoesNotReachTheCaller) {
  Logger logger;
  logger.install(std::make_shared<ThrowingSink>(), Filter(Level::Info));
  // An exception leaving emit would fail the test, so simply getting past this call is the check.
  logger.emit(Level::Info, "a", "lost", {});
  SUCCEED();
}

TEST(LogLogger, ProcessWideHelpersAndLazyMacro) {
  auto sink = std::make_shared<CaptureSink>();
  logger().install(sink, Filter(Level::Info).set("app::chatty", Level::Warn));
  // Counts how often the log arguments are evaluated, both in the message and in a field value.
  int built = 0;
  auto message = [&] {
    ++built;
    return std::string("built");
  };
  // Debug is below Info, so neither the message nor the field's ++built may run; the count has to
  // stay 0.
  HZ_LOG(Level::Debug, "app", message(), {"n", std::to_string(++built)});
  HZ_LOG(Level::Info, "app::chatty::x", message());
  EXPECT_EQ(built, 0);
  HZ_LOG(Level::Warn, "app::chatty::x", message(), {"a", "1"}, number("b", 2));
  EXPECT_EQ(built, 1);

  info("zerodha_backend::app", "Zerodha backend stopped", {{"operation", "backend_startup"}});
  debug("zerodha_backend::app", "filtered");
  error("zerodha_backend::app", "failed", {display("error", "boom")});

  auto events = sink->events();
  // Comes before the ASSERT lines, which leave the test early on failure and would otherwise keep
  // this sink installed for later tests. The events were already taken above.
  logger().reset();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "built");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[1].value, "2");
  EXPECT_EQ(events[1].message, "Zerodha backend stopped");
  EXPECT_EQ(events[1].field("operation"), "backend_startup");
  EXPECT_EQ(events[2].level, Level::Error);
}

TEST(LogLineSink, ConcurrentLinesNeverInterleave) {
  std::vector<std::string> lines;  // guarded by LineSink's own lock
  // The callback appends to a plain vector without locking, so overlapping calls from the sink
  // would corrupt it.
  auto sink = std::make_shared<LineSink>([&](std::string_view line) { lines.emplace_back(line); });
  Logger logger;
  logger.set_time_source(&fixed_time);
  logger.install(sink, Filter(Level::Info));

  constexpr int kThreads = 6;
  constexpr int kEach = 400;
  // Holds every thread at the start until all exist, so that their work really overlaps.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        logger.emit(Level::Info, "t", "event",
                    {number("thread", t), number("i", i), {"pad", std::string(64, 'x')}});
      }
    });
  }
  // Replacing the filter while others log must be safe.
  std::thread changer([&] {
    while (!go.load()) std::this_thread::yield();
    // Each new filter keeps Info as default and only restricts "u", so events for "t" pass
    // whichever filter is active and none may be missing.
    for (int i = 0; i < 200; ++i) logger.set_filter(Filter(Level::Info).set("u", Level::Error));
  });
  go = true;
  for (auto& th : threads) th.join();
  // All threads are joined before the lines are read, so reading needs no lock.
  changer.join();

  // 6 threads with 400 events each give 2400 lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  const std::string prefix = "2026-01-15T09:15:00.123+05:30  INFO event thread=";
  const std::string suffix = " pad=\"" + std::string(64, 'x') + "\"";
  // The thread and event numbers between the two ends vary with scheduling and are not compared. A
  // line mixed with another would break its start or its end.
  for (const auto& line : lines) {
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    ASSERT_TRUE(line.ends_with(suffix)) << line;
  }
}

}  // namespace
}  // namespace foundation::log
