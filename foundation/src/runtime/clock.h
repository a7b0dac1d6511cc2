// Injectable wall clock, for code that reads dates and times (day boundaries, expiries,
// schedules). `SystemClock` reads the real time; `ManualClock` is set and advanced by tests.
//
// Thread safety: both may be read and changed from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace foundation::runtime {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time (UTC).
  [[nodiscard]] virtual SystemTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] SystemTime now() const override;
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start) : ns_(start.time_since_epoch().count()) {}
  [[nodiscard]] SystemTime now() const override;
  void set(SystemTime t) { ns_.store(t.time_since_epoch().count()); }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<std::int64_t> ns_;
};

// The process's real clock.
std::shared_ptr<const Clock> system_clock();

}  // namespace foundation::runtime
