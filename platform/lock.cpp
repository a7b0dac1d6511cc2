/*
 * Opens a named file and takes an exclusive flock on it, retrying until a deadline passes. A
 * LockFile owns the descriptor, so every early return after the open closes it, and moving the
 * object hands the lock on. acquire_instance_lock builds on this by parking one LockFile in a
 * function-local static, where a mutex guards the check and the fill.
 */
#include "platform/lock.h"

#include "platform/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace platform {
namespace {

// Takes the error number as an argument because the string building here could overwrite errno.
std::string sys_detail(std::string_view what, const std::filesystem::path& path, int err) {
  return std::string(what) + ": " + path.string() + ": " + std::strerror(err);
}

}  // namespace

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

LockFile::LockFile(LockFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), attempts_(std::exchange(o.attempts_, 0)) {}

// Closing the old descriptor drops a lock this object already held. Without the self-check, a
// self-move would close the descriptor and then keep its stale number.
LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    attempts_ = std::exchange(o.attempts_, 0);
  }
  return *this;
}

std::expected<LockFile, LockError> LockFile::acquire(const std::filesystem::path& folder,
                                                     const std::string& name, LockTiming timing) {
  if (auto made = create_private_folders(folder); !made) {
    return std::unexpected(LockError{LockError::Code::kCreateFolder, made.error()});
  }
  const auto path = folder / name;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(LockError{LockError::Code::kOpen, sys_detail("open", path, errno)});
  }
  LockFile file;
  file.fd_ = fd;
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  for (;;) {
    ++file.attempts_;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return file;
    const int err = errno;
    // An interrupted call retries at once, without the pause or the deadline test, but still
    // counts as an attempt.
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      return std::unexpected(LockError{LockError::Code::kFailed, sys_detail("flock", path, err)});
    }
    // The deadline is tested after an attempt, so a zero deadline still gives one try. With the
    // defaults of 3000 ms and 50 ms, a held lock is tried roughly 60 times.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          LockError{LockError::Code::kHeld, sys_detail("flock", path, EWOULDBLOCK)});
    }
    std::this_thread::sleep_for(timing.pause);
  }
}

std::expected<void, LockError> acquire_instance_lock(const std::filesystem::path& folder,
                                                     LockTiming timing) {
  static std::mutex mu;
  static std::optional<LockFile> slot;  // never destroyed before exit: the lock lives as long
  std::lock_guard lk(mu);
  // A second open of the file would conflict with our own flock and wait out the deadline as
  // kHeld; this test answers at once instead. A failed acquisition leaves the slot empty, so a
  // later call may try again.
  if (slot) {
    return std::unexpected(
        LockError{LockError::Code::kFailed, "instance lock: already held by this process"});
  }
  auto file = LockFile::acquire(folder, "running.lock", timing);
  if (!file) return std::unexpected(file.error());
  slot.emplace(std::move(*file));
  return {};
}

}  // namespace platform
