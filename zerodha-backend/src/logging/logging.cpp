/*
 * Turns log records into redacted lines in one file per day, with an optional copy on standard
 * error. A record goes through the sink, which formats it, to write_event, which masks the held
 * secrets, mirrors the line and appends it to the file, changing files when the date changes.
 * Secrets are counted in a locked list and published as immutable snapshots, so writers redact
 * without holding the lock. The process-wide functions share one log, set up once by
 * init_backend_logging; before that, registering or holding a secret has no effect.
 */
#include "zerodha-backend/src/logging/logging.h"

#include "foundation/src/runtime/clock.h"
#include "zerodha-backend/src/logging/redact.h"

#include "foundation/src/crypto/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace zerodha_backend::logging {

namespace ftime = foundation::time;
namespace flog = foundation::log;

namespace {

constexpr std::string_view kInitError = "Unable to initialize backend logs: ";

std::string errno_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

// Writes all of `text` to `fd`; false on a failed write.
bool write_all(int fd, std::string_view text) {
  // write may take only part of the text: if 4 of 10 bytes go out, the loop sends the remaining 6.
  // A signal before any byte was written just retries. On failure errno is left for the caller to
  // read.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes to standard error under one process-wide lock, so mirrored lines do not interleave.
bool write_real_stderr(std::string_view text) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  return write_all(STDERR_FILENO, text);
}

// Formats the whole record before handing it on, so redaction sees message and fields as one text.
class BackendLogSink final : public flog::Sink {
 public:
  explicit BackendLogSink(std::shared_ptr<BackendLog> log) : log_(std::move(log)) {}
  void write(const flog::Record& record) override {
    std::string line;
    line.reserve(160);
    flog::format_line_to(line, record);
    line.push_back('\n');
    log_->write_event(line);
  }

 private:
  std::shared_ptr<BackendLog> log_;
};

// The once-only slot of the process-wide facility.
struct Global {
  std::mutex setup_mu;  // one set-up at a time
  mutable std::shared_mutex mu;
  std::shared_ptr<BackendLog> log;
  std::shared_ptr<flog::Sink> sink;
};

Global& global() {
  static Global* const g = new Global();  // never destroyed: threads may log during exit
  return *g;
}

}  // namespace

flog::Filter default_log_filter() {
  auto filter = flog::Filter::parse(kDefaultLogFilter, flog::Filter::Match::Text);
  // The text is a constant; a parse failure would be a programming error caught by the tests.
  flog::Filter f = filter ? *filter : flog::Filter(flog::kNever, flog::Filter::Match::Text);
  f.set_default(flog::kNever);
  return f;
}

// Day first, zero-padded: 5 March 2025 gives "05-03-2025.log".
std::string daily_log_file_name(ftime::Date date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u-%02u-%04d.log", date.day, date.month, date.year);
  return buf;
}

ftime::Date ist_clock_now() {
  return ftime::ist_date(foundation::runtime::system_clock()->now());
}

LogFile& LogFile::operator=(LogFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Leaving -1 in the source keeps its destructor from closing the descriptor that now belongs
    // here.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<LogFile, std::string> open_daily_log_file(const std::filesystem::path& folder,
                                                        ftime::Date date) {
  const auto path = folder / daily_log_file_name(date);
  // Append mode lets a restart on the same day continue the file. The 0600 mode applies only when
  // the file is created, hence the check below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // Owned from here on, so the error returns below close the descriptor.
  LogFile file(fd);
  // A file made earlier with wider bits is narrowed: the lines carry order details.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
  // Clears the group and other bits and keeps the owner's: 0644 becomes 0600.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return file;
}

void format_ist_timestamp(std::string& out) {
  out += ftime::format_rfc3339(foundation::runtime::system_clock()->now(), ftime::Offset::Ist,
                               ftime::Fraction::Millis);
}

// ---------------------------------------------------------------------------------------------
// BackendLog

BackendLog::BackendLog(Options o, ftime::Date date, LogFile file)
    : folder_(std::move(o.folder)),
      mirror_(o.mirror),
      today_(std::move(o.today)),
      write_stderr_(std::move(o.write_stderr)),
      file_date_(date),
      file_(std::move(file)),
      secrets_(std::make_shared<const std::vector<std::string>>()) {}

SecretRegistration::SecretRegistration(SecretRegistration&& o) noexcept
    : log_(std::move(o.log_)), secret_(std::move(o.secret_)) {
  // Moving a short string can leave its characters behind in the source, so they are wiped. The
  // source's moved-from weak pointer is empty, so its own release can no longer reach the log.
  foundation::crypto::wipe(o.secret_);
}

SecretRegistration& SecretRegistration::operator=(SecretRegistration&& o) noexcept {
  if (this != &o) {
    release();
    log_ = std::move(o.log_);
    secret_ = std::move(o.secret_);
    foundation::crypto::wipe(o.secret_);
  }
  return *this;
}

SecretRegistration::~SecretRegistration() {
  release();
}

void SecretRegistration::release() {
  if (secret_.empty()) return;
  // The registration holds the log weakly: it doesn't keep the log alive, and if the log is
  // already gone there is no count to give back.
  if (auto log = log_.lock()) log->release_secret(secret_);
  log_.reset();
  foundation::crypto::wipe(secret_);
}

std::expected<std::shared_ptr<BackendLog>, std::string> BackendLog::open(Options o) {
  if (!o.today) o.today = ist_clock_now;
  if (!o.write_stderr) o.write_stderr = write_real_stderr;
  std::error_code ec;
  std::filesystem::create_directories(o.folder, ec);
  if (ec) return std::unexpected(std::string(kInitError) + ec.message());
  // Read once, so the file opened and the date remembered for it agree even around midnight.
  const auto date = o.today();
  auto file = open_daily_log_file(o.folder, date);
  if (!file) return std::unexpected(std::string(kInitError) + file.error());
  return std::shared_ptr<BackendLog>(new BackendLog(std::move(o), date, std::move(*file)));
}

// Needs secrets_mu_ held exclusively. It swaps in a new list and leaves the old one untouched,
// because writers may still be redacting with it.
void BackendLog::publish_secrets_locked() {
  // Freed when the last line being redacted with it is done; its copies are wiped then.
  auto* next = new std::vector<std::string>();
  next->reserve(held_.size());
  for (const auto& h : held_) next->push_back(h.text);
  secrets_ = std::shared_ptr<const std::vector<std::string>>(next, [](std::vector<std::string>* v) {
    for (auto& s : *v) foundation::crypto::wipe(s);
    delete v;
  });
}

// Keeps one entry per distinct text, with a holder count and a permanent flag. Two holds give a
// count of 2; registering the same text as well sets the flag and leaves the count alone. Needs
// secrets_mu_ held exclusively.
void BackendLog::add_secret_locked(std::string_view secret, bool permanent) {
  for (auto& h : held_) {
    if (h.text == secret) {
      h.permanent = h.permanent || permanent;
      if (!permanent) ++h.holders;
      return;  // already redacted: the snapshot stays
    }
  }
  held_.push_back(HeldSecret{std::string(secret), permanent ? 0u : 1u, permanent});
  publish_secrets_locked();
}

void BackendLog::register_secret(std::string_view secret) {
  if (secret.empty()) return;
  std::unique_lock lk(secrets_mu_);
  add_secret_locked(secret, true);
}

SecretRegistration BackendLog::hold_secret(std::string_view secret) {
  if (secret.empty()) return {};
  {
    std::unique_lock lk(secrets_mu_);
    add_secret_locked(secret, false);
  }
  return SecretRegistration(weak_from_this(), std::string(secret));
}

void BackendLog::release_secret(std::string_view secret) {
  std::unique_lock lk(secrets_mu_);
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->text != secret) continue;
    if (it->holders > 0) --it->holders;
    // With two holders the first release leaves 1 and the secret stays masked; the second drops
    // it. A permanent secret stays even at 0.
    if (it->holders == 0 && !it->permanent) {
      foundation::crypto::wipe(it->text);
      held_.erase(it);
      publish_secrets_locked();
    }
    return;
  }
}

std::vector<std::string> BackendLog::secrets() const {
  std::shared_lock lk(secrets_mu_);
  return *secrets_;
}

void BackendLog::report(std::string_view error) {
  std::string text = "Zerodha log write failed: ";
  text += error;
  text += '\n';
  (void)write_stderr_(text);
}

void BackendLog::write_event(std::string_view rendered) {
  if (rendered.empty()) return;
  std::shared_ptr<const std::vector<std::string>> secrets;
  {
    // The lock covers only the pointer copy; the snapshot stays alive through this reference while
    // the line is redacted.
    std::shared_lock lk(secrets_mu_);
    secrets = secrets_;
  }
  std::string line = redact_secrets(rendered, *secrets);
  line.push_back('\n');

  if (mirror_ && !write_stderr_(line)) {
    // The file copy is the record; a lost error-stream copy must not cost it.
    report("standard error write failed");
  }

  const auto date = today_();
  std::string failure;
  {
    std::lock_guard lk(file_mu_);
    if (date != file_date_) {
      auto next = open_daily_log_file(folder_, date);
      // If the new day's file can't be opened, the old file and date stay in place, so the next
      // event tries again. This line is then reported as failed and not put in the old file.
      if (!next) {
        failure = next.error();
      } else {
        file_ = std::move(*next);
        file_date_ = date;
      }
    }
    if (failure.empty() && !write_all(file_.fd(), line)) failure = errno_text(errno);
  }
  // Reported after file_mu_ is released, so a slow error stream doesn't hold up other writers.
  if (!failure.empty()) report(failure);
}

std::shared_ptr<flog::Sink> backend_log_sink(std::shared_ptr<BackendLog> log) {
  return std::make_shared<BackendLogSink>(std::move(log));
}

// ---------------------------------------------------------------------------------------------
// The process-wide facility

std::expected<void, std::string> init_backend_logging(const std::filesystem::path& folder,
                                                      bool mirror) {
  Global& g = global();
  // Held for the whole set-up, so concurrent callers wait and then find the log in place. A later
  // caller gets success, and its folder and mirror choice are ignored.
  std::lock_guard setup(g.setup_mu);
  {
    std::shared_lock lk(g.mu);
    if (g.log) return {};
  }
  auto log =
      BackendLog::open({.folder = folder, .mirror = mirror, .today = {}, .write_stderr = {}});
  if (!log) return std::unexpected(log.error());
  auto sink = backend_log_sink(*log);
  // Refused when the logger already has a sink; the log opened above is then dropped and the
  // global slot stays empty.
  if (!flog::logger().install_if_empty(sink, default_log_filter())) {
    return std::unexpected(
        std::string("Backend logging subscriber already owned by another runtime"));
  }
  {
    // g.mu is taken just to store the pointers, so readers don't wait on the file work above.
    std::unique_lock lk(g.mu);
    g.log = std::move(*log);
    g.sink = std::move(sink);
  }
  // Components that cannot link this facility register their secrets through foundation/log.
  flog::set_secret_registrar([](std::string_view secret) { register_secret(secret); });
  return {};
}

bool backend_logging_initialized() {
  return backend_log() != nullptr;
}

void register_secret(std::string_view secret) {
  if (auto log = backend_log()) log->register_secret(secret);
}

SecretRegistration hold_secret(std::string_view secret) {
  if (auto log = backend_log()) return log->hold_secret(secret);
  return {};
}

std::optional<std::filesystem::path> backend_logs_dir() {
  if (auto log = backend_log()) return log->folder();
  return std::nullopt;
}

std::shared_ptr<BackendLog> backend_log() {
  Global& g = global();
  std::shared_lock lk(g.mu);
  // Returns a shared copy, so the log stays usable after the lock is gone; null until set-up has
  // succeeded.
  return g.log;
}

std::shared_ptr<flog::Sink> backend_sink() {
  Global& g = global();
  std::shared_lock lk(g.mu);
  return g.sink;
}

}  // namespace zerodha_backend::logging
