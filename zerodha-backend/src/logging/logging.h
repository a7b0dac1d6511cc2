// zerodha_backend::logging: the process-wide daily log files with secrets redacted.
//
// One set of files for the whole desktop process: one plain-text line per event in a file per
// Indian calendar day, `dd-mm-yyyy.log` in the logs folder, opened for appending and never
// truncated, rotated or deleted. Every line is redacted (redact.h) with the registered secrets
// before it leaves memory. The first successful `init_backend_logging` sets the facility up and
// installs it as the sink of the process-wide logger (foundation/log) with the fixed filter below;
// later calls change nothing. Events whose target no filter entry prefixes are never written.
//
// Secrets: a text registered for good (the app's credentials) is redacted for the process's life;
// one held through a `SecretRegistration` (an access token) only while a registration of it lives,
// so a session's token is dropped when the session ends. The redaction reads the current set as
// an immutable snapshot (replaced whole on each change, never copied by a reader); texts leaving
// the set are wiped once the last snapshot holding them is gone.
//
// Daily files are created 0600 (they carry order details) and an existing one is narrowed to it.
//
// Line layout (foundation::log::format_line): IST time with three fraction digits and +05:30, the
// level five characters wide, the message, then ` key=value` per field; no target.
//
// Thread safety: every function may be called from any thread. Lines of concurrent events never
// interleave; each goes whole to exactly one file.
#pragma once

#include "foundation/src/log/log.h"
#include "foundation/src/time/time.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerodha_backend::logging {

// The fixed per-module filter, read as plain text prefixes (the longest matching entry wins).
// Of the desktop library only the automation engine is written: its disarms, refusals and ended
// protections are what a trader looks for in the day's log; the rest of it stays out.
inline constexpr std::string_view kDefaultLogFilter =
    "zerodha_backend=info,halvex_zerodha_lib=info,halvex_quennovar_lib=info,"
    "quennovar_backend=info,revud_iri_diradad=warn,revud_iri_diradad::auth=info,dhan_backend=warn,"
    "halvex_zurove_lib::automation=info";

// kDefaultLogFilter as a filter; targets no entry matches are not written.
[[nodiscard]] foundation::log::Filter default_log_filter();

// "dd-mm-yyyy.log" of `date`.
[[nodiscard]] std::string daily_log_file_name(foundation::time::Date date);

// Today's date in India, from the system clock.
[[nodiscard]] foundation::time::Date ist_clock_now();

class BackendLog;

// One holder's registration of a secret: the secret is redacted while at least one registration
// of it (or a registration for good) lives. Destroying or overwriting it drops this holder's part.
// Empty (registers nothing) when default-made or moved from.
class SecretRegistration {
 public:
  SecretRegistration() = default;
  SecretRegistration(SecretRegistration&& o) noexcept;
  SecretRegistration& operator=(SecretRegistration&& o) noexcept;
  SecretRegistration(const SecretRegistration&) = delete;
  SecretRegistration& operator=(const SecretRegistration&) = delete;
  ~SecretRegistration();

  [[nodiscard]] bool active() const { return !secret_.empty(); }

 private:
  friend class BackendLog;
  SecretRegistration(std::weak_ptr<BackendLog> log, std::string secret)
      : log_(std::move(log)), secret_(std::move(secret)) {}
  void release();

  std::weak_ptr<BackendLog> log_;
  std::string secret_;  // wiped when released
};

// An open log file (closed when destroyed).
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(int fd) : fd_(fd) {}
  LogFile(LogFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LogFile& operator=(LogFile&& o) noexcept;
  ~LogFile();
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens the file of `date` in `folder` for appending, creating it when missing. Error: the
// system's error text.
[[nodiscard]] std::expected<LogFile, std::string> open_daily_log_file(
    const std::filesystem::path& folder, foundation::time::Date date);

// Appends the current time as the log lines write it (IST, three fraction digits, +05:30).
void format_ist_timestamp(std::string& out);

// One writer of daily files: the state behind the process-wide facility, also usable on its own
// (tests give it their own clock and error stream).
class BackendLog : public std::enable_shared_from_this<BackendLog> {
 public:
  struct Options {
    std::filesystem::path folder;
    bool mirror = false;  // copy each line to the error stream
    // Today's IST date; ist_clock_now when empty.
    std::function<foundation::time::Date()> today;
    // Writes a whole text to the error stream; false when the write failed. The real stream when
    // empty.
    std::function<bool(std::string_view)> write_stderr;
  };

  // Creates the folder (and its parents) and opens today's file. Error: "Unable to initialize
  // backend logs: " + the system's error text.
  [[nodiscard]] static std::expected<std::shared_ptr<BackendLog>, std::string> open(Options o);

  // Adds a secret for good; an empty text is ignored, one already listed stays where it is.
  void register_secret(std::string_view secret);
  // Adds a secret while the returned registration lives (empty for an empty text).
  [[nodiscard]] SecretRegistration hold_secret(std::string_view secret);
  // The registered secrets in registration order.
  [[nodiscard]] std::vector<std::string> secrets() const;

  // Writes one rendered event: decodes it as UTF-8 (invalid sequences become U+FFFD), redacts
  // it, mirrors it to the error stream when asked, switches to the file of a new IST date (also
  // when the date goes back), and appends it with a line feed in one write. A failure is reported
  // on the error stream as "Zerodha log write failed: <error>"; a failed mirror copy does not
  // keep the line from the file, a failed new day's file keeps the old file open for the next
  // line to try again. Nothing is retried.
  void write_event(std::string_view rendered);

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  [[nodiscard]] bool mirror() const { return mirror_; }

 private:
  friend class SecretRegistration;
  BackendLog(Options o, foundation::time::Date date, LogFile file);
  void report(std::string_view error);
  // Adds one holder (permanent: for good); the lock is held.
  void add_secret_locked(std::string_view secret, bool permanent);
  void release_secret(std::string_view secret);
  void publish_secrets_locked();

  std::filesystem::path folder_;
  bool mirror_;
  std::function<foundation::time::Date()> today_;
  std::function<bool(std::string_view)> write_stderr_;

  std::mutex file_mu_;
  foundation::time::Date file_date_;
  LogFile file_;

  struct HeldSecret {
    std::string text;
    std::size_t holders = 0;  // live registrations
    bool permanent = false;
  };
  mutable std::shared_mutex secrets_mu_;
  std::vector<HeldSecret> held_;                             // registration order
  std::shared_ptr<const std::vector<std::string>> secrets_;  // the snapshot redaction reads
};

// A logger sink that renders each event with the line layout and hands it to `log`.
[[nodiscard]] std::shared_ptr<foundation::log::Sink> backend_log_sink(
    std::shared_ptr<BackendLog> log);

// Sets the process-wide facility up once (see the top). Later calls return success at once and
// change nothing (the first folder and mirror flag stay). Errors: "Unable to initialize backend
// logs: " + system error; "Backend logging subscriber already owned by another runtime" when
// the process-wide logger already has a sink (nothing is kept; a later call may try again).
[[nodiscard]] std::expected<void, std::string> init_backend_logging(
    const std::filesystem::path& folder, bool mirror);

// True once the facility exists.
[[nodiscard]] bool backend_logging_initialized();

// Adds a secret for good to the process-wide list (ignored before set-up, and for an empty or
// already listed text).
void register_secret(std::string_view secret);
// Adds a secret to the process-wide list while the registration lives (an empty registration
// before set-up and for an empty text).
[[nodiscard]] SecretRegistration hold_secret(std::string_view secret);

// The logs folder of the facility, nothing before set-up.
[[nodiscard]] std::optional<std::filesystem::path> backend_logs_dir();

// The process-wide facility, nullptr before set-up; its sink, to put back after a test has
// captured events with a sink of its own.
[[nodiscard]] std::shared_ptr<BackendLog> backend_log();
[[nodiscard]] std::shared_ptr<foundation::log::Sink> backend_sink();

}  // namespace zerodha_backend::logging
