// platform/lock: the single-instance lock, an exclusive flock on a file.
//
// The lock file is opened (created when missing, never truncated, never unlinked) and locked
// with flock(LOCK_EX | LOCK_NB). While another process holds it the attempt is repeated after a
// pause until a deadline on the monotonic clock. The operating system releases the lock when the
// holder's descriptor goes away, at process end or after a crash; the descriptor is close-on-exec
// so that a relaunched program image never inherits it.
//
// Thread safety: `LockFile` is a value owned by one thread at a time. `acquire_instance_lock`
// may be called from any thread; the process-wide slot it fills is guarded.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace platform {

struct LockError {
  enum class Code {
    kCreateFolder,  // the folder holding the lock file could not be created
    kOpen,          // the lock file could not be opened or created
    kHeld,          // another holder kept the lock until the deadline
    kFailed,        // flock failed for another reason, or this process already holds the lock
  };
  Code code = Code::kFailed;
  std::string detail;  // "what: path: reason", for logs
};

struct LockTiming {
  std::chrono::milliseconds deadline{3000};  // from the first attempt
  std::chrono::milliseconds pause{50};       // between attempts
};

// An open, locked lock file. Destroying it closes the descriptor and so releases the lock.
class LockFile {
 public:
  LockFile() = default;
  ~LockFile();
  LockFile(LockFile&& o) noexcept;
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Creates `folder` with its parents (0700), opens `folder/name` and takes the lock, waiting as
  // `timing` says. Errors: kCreateFolder, kOpen, kHeld, kFailed (see LockError).
  [[nodiscard]] static std::expected<LockFile, LockError> acquire(
      const std::filesystem::path& folder, const std::string& name, LockTiming timing = {});

  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // How many lock attempts the acquisition took (1 when the lock was free).
  [[nodiscard]] int attempts() const { return attempts_; }

 private:
  int fd_ = -1;
  int attempts_ = 0;
};

// Takes `running.lock` in `folder` and keeps it in a process-wide slot until the process ends;
// there is no release. A second call in the same process, after a success, fails with kFailed.
[[nodiscard]] std::expected<void, LockError> acquire_instance_lock(
    const std::filesystem::path& folder, LockTiming timing = {});

}  // namespace platform
