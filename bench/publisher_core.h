// Keeps the timed thread of a tick-path benchmark alone on one core while the back end's other
// threads (runtime workers: the relays, the chart recorder's writer, the blocking pool) run
// beside it, as they do in the program: run the benchmark under `taskset -c A,B` and, while a
// `PublisherCore` lives, the thread that made it runs only on the last processor of that set and
// every other thread of the process on the rest. Threads those threads start later inherit the
// rest. With one processor allowed nothing moves and every thread shares it.
//
// Thread safety: make and drop it on the timed thread, after the back end has started.
#pragma once

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace bench_support {

class PublisherCore {
 public:
  PublisherCore() {
    if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0 || CPU_COUNT(&allowed_) < 2) return;
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed_)) last = cpu;
    }
    cpu_set_t rest = allowed_;
    CPU_CLR(last, &rest);
    move_others(rest);
    cpu_set_t own;
    CPU_ZERO(&own);
    CPU_SET(last, &own);
    moved_ = sched_setaffinity(0, sizeof own, &own) == 0;
  }
  PublisherCore(const PublisherCore&) = delete;
  PublisherCore& operator=(const PublisherCore&) = delete;
  ~PublisherCore() {
    if (!moved_) return;
    (void)sched_setaffinity(0, sizeof allowed_, &allowed_);
    move_others(allowed_);
  }

  // The processor the timed thread runs on, -1 when it shares them all.
  [[nodiscard]] int cpu() const { return moved_ ? sched_getcpu() : -1; }

 private:
  static void move_others(const cpu_set_t& to) {
    const auto self = static_cast<pid_t>(syscall(SYS_gettid));
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const pid_t tid = std::stoi(task.path().filename().string());
      if (tid != self) (void)sched_setaffinity(tid, sizeof to, &to);
    }
  }

  cpu_set_t allowed_{};
  bool moved_ = false;
};

}  // namespace bench_support
