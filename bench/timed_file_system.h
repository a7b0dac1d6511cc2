// A file system that times the document writes of another: each replace_file, from the side
// file's open to the end of the folder sync (write, sync, close and rename included), for the
// benchmarks that weigh a synced write against the rest of their work.
//
// Thread safety: the writes it times must not overlap (one at a time, from any thread: each
// caller's lock orders them); the other calls pass through.
#pragma once

#include "foundation/src/fs/fs.h"

#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace bench_support {

// This thread's CPU time in microseconds.
inline double thread_cpu_micros() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return 1e6 * static_cast<double>(ts.tv_sec) + 1e-3 * static_cast<double>(ts.tv_nsec);
}

// Wall-clock and CPU time of this thread from its start, in microseconds: the CPU time leaves
// out the time the thread waited for a core on a busy machine.
struct Stopwatch {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = thread_cpu_micros();

  struct Spent {
    double wall_us = 0.0;
    double cpu_us = 0.0;
  };
  Spent spent() const {
    return {
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall).count(),
        thread_cpu_micros() - cpu};
  }
};

// Passes every call to `base` and times each document write as above.
class TimedFileSystem final : public foundation::fs::FileSystem {
 public:
  explicit TimedFileSystem(foundation::fs::FileSystem& base) : base_(base) {}

  // The time spent in writes since the last call.
  Stopwatch::Spent take_spent() { return std::exchange(spent_, {}); }
  // Every write's own time so far, in the order they ended.
  [[nodiscard]] const std::vector<Stopwatch::Spent>& writes() const { return writes_; }

  foundation::fs::Result<std::unique_ptr<foundation::fs::WritableFile>> open_for_write(
      const std::filesystem::path& path, foundation::fs::FileSystem::CreateMode mode,
      unsigned permissions) override {
    if (!writing_) writing_.emplace();
    return base_.open_for_write(path, mode, permissions);
  }
  foundation::fs::Result<> rename(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override {
    return base_.rename(from, to);
  }
  foundation::fs::Result<> remove(const std::filesystem::path& path) override {
    return base_.remove(path);
  }
  foundation::fs::Result<> sync_dir(const std::filesystem::path& dir) override {
    auto done = base_.sync_dir(dir);
    if (writing_) {
      const auto write = writing_->spent();
      spent_.wall_us += write.wall_us;
      spent_.cpu_us += write.cpu_us;
      writes_.push_back(write);
      writing_.reset();
    }
    return done;
  }
  foundation::fs::Result<> create_directories(const std::filesystem::path& dir) override {
    return base_.create_directories(dir);
  }

 private:
  foundation::fs::FileSystem& base_;
  std::optional<Stopwatch> writing_;
  Stopwatch::Spent spent_;
  std::vector<Stopwatch::Spent> writes_;
};

}  // namespace bench_support
