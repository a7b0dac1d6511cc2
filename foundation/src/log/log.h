// Structured logging: events with a level, a target (the module path of the code that logs,
// e.g. "zerodha_backend::market::charts"), a message and ordered fields, filtered per target and
// handed to one pluggable sink.
//
//   log::info("zerodha_backend::app", "Zerodha backend stopped",
//             {{"operation", "backend_startup"}, log::number("port", 3000)});
//
//   // Nothing after the target is evaluated when the event is filtered out:
//   HZ_LOG(log::Level::Debug, kTarget, fmt::format("{} rows", n), {"operation", "master_load"});
//
// The process-wide logger (`logger()`, and the free functions that use it) starts with no sink:
// events go nowhere until a sink is installed. Filtering happens before anything is rendered.
// A field's value is a text; `FieldKind` says how a line writer shows it (quoted text, or bare
// for numbers, booleans and display texts such as errors and addresses).
//
// Thread safety: every Logger member may be called from any thread at any time, including
// while other threads log; install/replace takes effect for events that start after it.
// A sink may still receive an event that began before it was replaced. Sinks are called
// outside the logger's lock, concurrently from many threads; each sink serialises itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/src/time/time.h"

namespace foundation::log {

using SystemTime = foundation::time::SystemTime;

// Ordered TRACE < DEBUG < INFO < WARN < ERROR.
enum class Level { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
[[nodiscard]] std::string_view level_name(Level level);
// Five characters wide: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
[[nodiscard]] std::string_view level_padded(Level level);
// Reads a level name in any letter case ("info", "WARN"); nothing for another text.
[[nodiscard]] std::optional<Level> parse_level(std::string_view text);

enum class FieldKind {
  Text,  // a text value: a line writer quotes and escapes it (operation="login")
  Bare,  // a number, a boolean or a display text: written as is (count=3, error=timed out)
};

struct Field {
  std::string_view key;  // names are literals in practice; must outlive the call
  std::string value;
  FieldKind kind = FieldKind::Text;
};

// Field makers for the common value types.
[[nodiscard]] inline Field text(std::string_view key, std::string value) {
  return {key, std::move(value), FieldKind::Text};
}
// A display text (an error, an address): written without quotes.
[[nodiscard]] inline Field display(std::string_view key, std::string value) {
  return {key, std::move(value), FieldKind::Bare};
}
[[nodiscard]] inline Field boolean(std::string_view key, bool value) {
  return {key, value ? "true" : "false", FieldKind::Bare};
}
// Integers as decimal; floats as the shortest text that reads back (1.0, 0.05, 1e-7, NaN, inf).
[[nodiscard]] std::string number_text(double value);
template <class N>
requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool>) [[nodiscard]] Field
    number(std::string_view key, N value) {
  if constexpr (std::is_floating_point_v<N>) {
    return {key, number_text(static_cast<double>(value)), FieldKind::Bare};
  } else {
    return {key, std::to_string(value), FieldKind::Bare};
  }
}

// One event as a sink sees it. Views the caller's data: valid only during Sink::write.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;  // in the order the event declares them
  SystemTime time;
};

// "Never": a threshold that lets no event through.
inline constexpr std::optional<Level> kNever = std::nullopt;

// Per-target levels. The entry with the longest prefix that matches an event's target governs
// it; targets no entry matches follow the default. A threshold is the lowest level written, or
// kNever.
class Filter {
 public:
  enum class Match {
    // "a::b" matches the targets "a::b" and "a::b::c", not "a::bc".
    ModulePath,
    // Plain text prefix: "a::b" also matches "a::bc".
    Text,
  };

  explicit Filter(std::optional<Level> default_level = Level::Info, Match match = Match::ModulePath)
      : default_(default_level), match_(match) {}

  // Sets the threshold of one prefix (replacing an earlier one for the same prefix).
  Filter& set(std::string_view prefix, std::optional<Level> threshold);
  Filter& set_default(std::optional<Level> threshold);

  // Reads "target=level,target=level,level": a bare level sets the default; "off" is kNever;
  // blanks around items are ignored. Errors: "invalid filter directive: <item>".
  [[nodiscard]] static std::expected<Filter, std::string> parse(std::string_view directives,
                                                                Match match = Match::ModulePath);

  // The threshold that governs `target`.
  [[nodiscard]] std::optional<Level> threshold(std::string_view target) const;
  [[nodiscard]] bool enabled(Level level, std::string_view target) const {
    const auto t = threshold(target);
    return t.has_value() && level >= *t;
  }
  // The lowest threshold of any entry or the default: no event below it can pass.
  [[nodiscard]] std::optional<Level> lowest() const;

 private:
  struct Entry {
    std::string prefix;
    std::optional<Level> threshold;
  };
  bool matches(std::string_view prefix, std::string_view target) const;

  std::optional<Level> default_;
  Match match_;
  std::vector<Entry> entries_;
};

// Where events go. Called from many threads at once; must not throw.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

class Logger {
 public:
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Installs a sink and a filter, replacing what was there.
  void install(std::shared_ptr<Sink> sink, Filter filter);
  // Installs only when no sink is installed; false (and nothing changed) otherwise.
  [[nodiscard]] bool install_if_empty(std::shared_ptr<Sink> sink, Filter filter);
  void set_filter(Filter filter);
  // Removes the sink; events go nowhere again.
  void reset();
  [[nodiscard]] bool has_sink() const;

  // The time stamped on records; the system clock unless replaced (tests).
  void set_time_source(SystemTime (*now)());

  // True when an event of this level and target would reach a sink. Cheap: a level below every
  // threshold, or no sink, is refused without taking the lock.
  [[nodiscard]] bool enabled(Level level, std::string_view target) const;

  // Sends one event to the sink when the filter lets it through.
  void emit(Level level, std::string_view target, std::string_view message,
            std::span<const Field> fields) const;
  void emit(Level level, std::string_view target, std::string_view message,
            std::initializer_list<Field> fields) const {
    emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
  }

 private:
  void update_lowest();

  mutable std::shared_mutex mutex_;
  std::shared_ptr<Sink> sink_;
  Filter filter_;
  SystemTime (*now_)();
  // Index of the lowest level that can pass (5 when nothing can); read without the lock.
  std::atomic<int> lowest_{5};
};

// The process-wide logger.
[[nodiscard]] Logger& logger();

[[nodiscard]] inline bool enabled(Level level, std::string_view target) {
  return logger().enabled(level, target);
}
inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  logger().emit(level, target, message, fields);
}
inline void emit(Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields) {
  logger().emit(level, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  logger().emit(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  logger().emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  logger().emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  logger().emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  logger().emit(Level::Error, target, message, fields);
}

// ---------------------------------------------------------------------------------------------
// Secret registration

// The process's redactor keeps a list of secret values that no written line may show. Components
// that do not link the redactor hand a secret (a session token the moment it arrives) to
// `register_secret`, which passes it to the registrar the log facility's set-up installed.
// Before that, and for an empty text, nothing happens.
using SecretRegistrar = std::function<void(std::string_view secret)>;
// Installs `registrar` (an empty one removes it), replacing the earlier one.
void set_secret_registrar(SecretRegistrar registrar);
void register_secret(std::string_view secret);

// ---------------------------------------------------------------------------------------------
// Line writing

// One event as one line, without the line feed:
//   2026-01-15T09:15:00.123+05:30  INFO Kite login completed operation="login" count=3
// the time in IST with exactly three fractional digits, the level five characters wide, the
// message, then each field as " key=value": Text values in double quotes with quotes,
// backslashes and control characters escaped (\", \\, \n, \r, \t, \0, else \u{1b}), Bare
// values as they are. The target is not written.
[[nodiscard]] std::string format_line(const Record& record);
void format_line_to(std::string& out, const Record& record);

// A sink that renders each event with a formatter and hands the line to a writer, one line at a
// time (calls to the writer never overlap, so lines never interleave).
class LineSink final : public Sink {
 public:
  using Writer = std::function<void(std::string_view line)>;
  using Formatter = void (*)(std::string& out, const Record& record);

  explicit LineSink(Writer writer, Formatter formatter = &format_line_to)
      : writer_(std::move(writer)), formatter_(formatter) {}
  void write(const Record& record) override;

 private:
  std::mutex mutex_;
  Writer writer_;
  Formatter formatter_;
};

// A LineSink writing each line and a line feed to the standard error stream.
[[nodiscard]] std::shared_ptr<Sink> stderr_sink();

// A sink that keeps copies of every event, for tests of code that logs.
class CaptureSink final : public Sink {
 public:
  struct OwnedField {
    std::string key;
    std::string value;
    FieldKind kind;
    friend bool operator==(const OwnedField&, const OwnedField&) = default;
  };
  struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<OwnedField> fields;
    SystemTime time;
    // The value of the first field named `key`, if any.
    [[nodiscard]] std::optional<std::string> field(std::string_view key) const;
  };

  void write(const Record& record) override;
  [[nodiscard]] std::vector<Event> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace foundation::log

// Logs through the process-wide logger, evaluating the message and the fields only when the
// event passes the filter. Fields are written as braced pairs: {"operation", "login"}.
#define HZ_LOG(level, target, message, ...)                                             \
  do {                                                                                  \
    const auto hz_log_level_ = (level);                                                 \
    const ::std::string_view hz_log_target_ = (target);                                 \
    if (::foundation::log::enabled(hz_log_level_, hz_log_target_)) {                    \
      ::foundation::log::emit(hz_log_level_, hz_log_target_, (message), {__VA_ARGS__}); \
    }                                                                                   \
  } while (false)
