/*
 * Turns log calls into records and hands them to one installed sink. An event first meets an
 * atomic level check, then the filter under a shared lock, and is then stamped with the time and
 * written outside that lock. The filter chooses a threshold by longest matching prefix, and
 * changing the filter or sink recomputes the atomic bound. The sinks here render a line for a
 * writer or keep owned copies. A separate mutex-guarded slot holds the callback that receives
 * secrets.
 */
#include "foundation/src/log/log.h"

#include <cmath>
#include <cstdio>

#include "foundation/src/json/json.h"
#include "foundation/src/text/ascii.h"

namespace foundation::log {

namespace {

constexpr int kNothing = 5;  // above every level: nothing passes

// Strips spaces and tabs only, and returns a view into the caller's text, not a copy. An all-blank
// input comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

SystemTime system_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // As unsigned, the bytes of multi-byte UTF-8 characters are 0x80 and above, so they skip the
    // control-character test and pass through unchanged. As a signed char they would be negative
    // and count as below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\u{");
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "ERROR";
}

std::string_view level_padded(Level level) {
  switch (level) {
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    default:
      return level_name(level);
  }
}

// Compares the whole text with the unpadded names, so surrounding blanks must already be trimmed.
std::optional<Level> parse_level(std::string_view text) {
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    if (text::iequals(text, level_name(l))) return l;
  }
  return std::nullopt;
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return json::format_float(value);
}

// ---- Filter ----

Filter& Filter::set(std::string_view prefix, std::optional<Level> threshold) {
  // An empty prefix means the default, so entries_ holds only non-empty, distinct prefixes.
  // threshold() relies on this: two different prefixes of one target can't have equal length.
  if (prefix.empty()) return set_default(threshold);
  for (auto& e : entries_) {
    if (e.prefix == prefix) {
      e.threshold = threshold;
      return *this;
    }
  }
  entries_.push_back({std::string(prefix), threshold});
  return *this;
}

Filter& Filter::set_default(std::optional<Level> threshold) {
  default_ = threshold;
  return *this;
}

// Consumes the text item by item, and later items override earlier ones for the same target. For
// example, "info,a::b=debug,c" sets the default to INFO, "a::b" to DEBUG and "c" to TRACE. The
// first bad item ends the parse with an error and no filter.
std::expected<Filter, std::string> Filter::parse(std::string_view directives, Match match) {
  // Starting from kNever means that, without a bare level, only the targets listed can log. Empty
  // text therefore gives a filter that passes nothing.
  Filter filter(kNever, match);
  while (!directives.empty()) {
    const std::size_t comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    // Empty items are skipped, so doubled or trailing commas are harmless.
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    // A level name or "off"; false for anything else.
    auto read_threshold = [](std::string_view s, std::optional<Level>& out) {
      if (text::iequals(s, "off")) {
        out = kNever;
        return true;
      }
      out = parse_level(s);
      return out.has_value();
    };
    std::optional<Level> threshold;
    if (eq == std::string_view::npos) {
      if (read_threshold(item, threshold)) {
        filter.set_default(threshold);
      } else if (item.find_first_of(" \t") == std::string_view::npos) {
        filter.set(item, Level::Trace);  // a bare target: everything it logs
      } else {
        return std::unexpected("invalid filter directive: " + std::string(item));
      }
      continue;
    }
    const std::string_view target = trim(item.substr(0, eq));
    // Both sides of the first '=' are required: "=info" and "a=" are errors, and so is "a=b=info",
    // since "b=info" is no level.
    if (target.empty() || !read_threshold(trim(item.substr(eq + 1)), threshold)) {
      return std::unexpected("invalid filter directive: " + std::string(item));
    }
    filter.set(target, threshold);
  }
  return filter;
}

bool Filter::matches(std::string_view prefix, std::string_view target) const {
  if (!target.starts_with(prefix)) return false;
  if (match_ == Match::Text || target.size() == prefix.size()) return true;
  // For prefix "a::b", target "a::b::c" leaves "::c" and matches, while "a::bc" leaves "c" and
  // does not.
  return target.substr(prefix.size()).starts_with("::");
}

// The longest match wins whatever the order of entries, even when it is stricter than the default.
// With "a" at DEBUG and "a::b" at kNever, "a::b::c" is silent while "a::x" logs from DEBUG.
std::optional<Level> Filter::threshold(std::string_view target) const {
  std::optional<Level> best = default_;
  std::size_t best_length = 0;
  bool found = false;
  for (const auto& e : entries_) {
    if ((!found || e.prefix.size() > best_length) && matches(e.prefix, target)) {
      best = e.threshold;
      best_length = e.prefix.size();
      found = true;
    }
  }
  return best;
}

std::optional<Level> Filter::lowest() const {
  std::optional<Level> low = default_;
  for (const auto& e : entries_) {
    // An entry set to kNever can't lower the bound, and when the default is kNever the first real
    // threshold replaces it. Default WARN with one entry at DEBUG gives DEBUG.
    if (e.threshold && (!low || *e.threshold < *low)) low = e.threshold;
  }
  return low;
}

// ---- Logger ----

Logger::Logger() : filter_(Level::Info), now_(&system_now) {}

// The caller must hold mutex_ exclusively, and must call this after every change to sink_ or
// filter_, or the early check would refuse events by outdated rules.
void Logger::update_lowest() {
  const auto low = filter_.lowest();
  // Relaxed order is enough because the atomic publishes no other data: events that pass it are
  // checked again under the lock.
  lowest_.store(sink_ && low ? static_cast<int>(*low) : kNothing, std::memory_order_relaxed);
}

void Logger::install(std::shared_ptr<Sink> sink, Filter filter) {
  std::unique_lock lock(mutex_);
  sink_ = std::move(sink);
  filter_ = std::move(filter);
  update_lowest();
}

// The test and the installation share one exclusive lock, so of two threads racing to install a
// sink only one gets true.
bool Logger::install_if_empty(std::shared_ptr<Sink> sink, Filter filter) {
  std::unique_lock lock(mutex_);
  if (sink_) return false;
  sink_ = std::move(sink);
  filter_ = std::move(filter);
  update_lowest();
  return true;
}

void Logger::set_filter(Filter filter) {
  std::unique_lock lock(mutex_);
  filter_ = std::move(filter);
  update_lowest();
}

void Logger::reset() {
  std::unique_lock lock(mutex_);
  // The filter stays in place, but without a sink the bound becomes kNothing, so events stop at
  // the atomic check.
  sink_.reset();
  update_lowest();
}

bool Logger::has_sink() const {
  std::shared_lock lock(mutex_);
  return sink_ != nullptr;
}

void Logger::set_time_source(SystemTime (*now)()) {
  std::unique_lock lock(mutex_);
  // Null restores the system clock, so now_ can always be called.
  now_ = now != nullptr ? now : &system_now;
}

bool Logger::enabled(Level level, std::string_view target) const {
  if (static_cast<int>(level) < lowest_.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(mutex_);
  return sink_ && filter_.enabled(level, target);
}

void Logger::emit(Level level, std::string_view target, std::string_view message,
                  std::span<const Field> fields) const {
  if (static_cast<int>(level) < lowest_.load(std::memory_order_relaxed)) return;
  std::shared_ptr<Sink> sink;
  SystemTime (*now)() = nullptr;
  {
    std::shared_lock lock(mutex_);
    if (!sink_ || !filter_.enabled(level, target)) return;
    // This copy keeps the sink alive through write() even if another thread replaces it meanwhile.
    // Writing after the lock is released also lets a sink log or reconfigure this logger without
    // deadlock.
    sink = sink_;
    now = now_;
  }
  const Record record{level, target, message, fields, now()};
  try {
    sink->write(record);
  } catch (...) {
    // A failing sink must not take its caller down; the event is lost.
  }
}

Logger& logger() {
  // Never destroyed, so threads that log during exit still find it.
  static Logger* const instance = new Logger();
  return *instance;
}

// ---- line writing ----

void format_line_to(std::string& out, const Record& record) {
  out += time::format_rfc3339(record.time, time::Offset::Ist, time::Fraction::Millis);
  out.push_back(' ');
  out += level_padded(record.level);
  out.push_back(' ');
  out += record.message;
  for (const auto& f : record.fields) {
    out.push_back(' ');
    out += f.key;
    out.push_back('=');
    if (f.kind == FieldKind::Text) {
      append_escaped(out, f.value);
    } else {
      out += f.value;
    }
  }
}

std::string format_line(const Record& record) {
  std::string out;
  format_line_to(out, record);
  return out;
}

void LineSink::write(const Record& record) {
  std::string line;
  line.reserve(128);
  // Rendering happens before the lock, so threads format in parallel and only the writer is
  // serialised. Lines may therefore come out slightly out of time order.
  formatter_(line, record);
  std::lock_guard lock(mutex_);
  writer_(line);
}

std::shared_ptr<Sink> stderr_sink() {
  return std::make_shared<LineSink>([](std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    // Line and line feed go out in a single fwrite, so other stdio output to stderr can't fall
    // between them.
    buf.push_back('\n');
    std::fwrite(buf.data(), 1, buf.size(), stderr);
  });
}

std::optional<std::string> CaptureSink::Event::field(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return f.value;
  }
  return std::nullopt;
}

// Copies the target, message and fields, because the record's views are valid only during this
// call. The copy is built before locking to keep the locked part short.
void CaptureSink::write(const Record& record) {
  Event e{record.level, std::string(record.target), std::string(record.message), {}, record.time};
  e.fields.reserve(record.fields.size());
  for (const auto& f : record.fields) e.fields.push_back({std::string(f.key), f.value, f.kind});
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(e));
}

// Returns a snapshot, so the caller can read it while other threads keep logging.
std::vector<CaptureSink::Event> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// --- secret registration

namespace {
std::mutex& registrar_mutex() {
  static std::mutex mu;
  return mu;
}
// Access the slot only while holding registrar_mutex(). Being function-local, both are built on
// first use, so they work even during static initialisation.
std::shared_ptr<const SecretRegistrar>& registrar_slot() {
  static std::shared_ptr<const SecretRegistrar> slot;
  return slot;
}
}  // namespace

void set_secret_registrar(SecretRegistrar registrar) {
  // An empty function is stored as a null pointer, so register_secret needs only one test.
  auto next = registrar ? std::make_shared<const SecretRegistrar>(std::move(registrar)) : nullptr;
  std::lock_guard lk(registrar_mutex());
  registrar_slot() = std::move(next);
}

void register_secret(std::string_view secret) {
  if (secret.empty()) return;
  std::shared_ptr<const SecretRegistrar> r;
  {
    std::lock_guard lk(registrar_mutex());
    // Sharing ownership keeps the registrar alive for the call below even if it is replaced in the
    // meantime.
    r = registrar_slot();
  }
  // Called outside the lock: the registrar may log.
  if (r) (*r)(secret);
}

}  // namespace foundation::log
