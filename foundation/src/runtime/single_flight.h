// foundation/runtime single flight: one run of a piece of work at a time, shared by everyone
// who asks for it while it runs.
//
// `run(key, ...)` starts the work as a task of a task group when no run under the same key is in
// flight, and otherwise waits for the run in flight; every caller of one run gets a copy of its
// value. A caller that arrives after a run has ended starts a new one. The run is a task of its
// own: a caller that stops waiting (its request dropped, its task aborted) never ends it for the
// others, and the component's stop waits for it through the group. A run under another key (a
// later connection, another login) does not join: it replaces the one in flight as the run that
// later callers join, and the earlier one ends by itself for its own callers.
//
// `run_fresh` counts only a run that starts after the call: a run in flight (under any key) is
// waited out first, and then the caller joins or starts the next.
//
// Thread safety: a SingleFlight is a shared handle; copies refer to one state and may be used
// from any thread at once. `T` is copied once for each caller.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "foundation/src/runtime/notify.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/task_group.h"

namespace foundation::runtime {

template <class T, class K>
class SingleFlight {
 public:
  using Start = std::function<Task<T>()>;

  SingleFlight() : s_(std::make_shared<Shared>()) {}

  // The value of the run under `key` in flight, or of a new run of `start` spawned in `group`
  // under `name`. Nothing when the run ended without a value (aborted, or the group closed).
  [[nodiscard]] Task<std::optional<T>> run(K key, TaskGroup group, std::string name,
                                           Start start) const {
    auto s = s_;
    std::shared_ptr<Flight> flight;
    bool first = false;
    {
      std::lock_guard lk(s->mu);
      if (s->current && s->current->key == key) {
        flight = s->current;
      } else {
        flight = std::make_shared<Flight>(std::move(key));
        s->current = flight;
        first = true;
      }
    }
    if (first) {
      const Executor ex = co_await asio::this_coro::executor;
      Task<void> body = fly(s, flight, std::move(start));
      if (!group.spawn(ex, std::move(name), std::move(body))) land(*s, flight);
    }
    co_return co_await wait(flight);
  }

  // As run(), but a run in flight when this is called is waited out first.
  [[nodiscard]] Task<std::optional<T>> run_fresh(K key, TaskGroup group, std::string name,
                                                 Start start) const {
    std::shared_ptr<Flight> earlier;
    {
      std::lock_guard lk(s_->mu);
      earlier = s_->current;
    }
    if (earlier) (void)co_await wait(earlier);
    co_return co_await run(std::move(key), std::move(group), std::move(name), std::move(start));
  }

  // Whether a run is in flight now.
  [[nodiscard]] bool in_flight() const {
    std::lock_guard lk(s_->mu);
    return s_->current != nullptr;
  }

 private:
  struct Flight {
    explicit Flight(K k) : key(std::move(k)) {}
    K key;
    std::mutex mu;
    Notify done;
    bool finished = false;
    std::optional<T> value;
  };
  struct Shared {
    std::mutex mu;
    std::shared_ptr<Flight> current;
  };

  // Ends `flight`: later callers start a new run; its waiters get what it stored.
  static void land(Shared& s, const std::shared_ptr<Flight>& flight) {
    {
      std::lock_guard lk(s.mu);
      if (s.current == flight) s.current.reset();
    }
    {
      std::lock_guard lk(flight->mu);
      flight->finished = true;
    }
    flight->done.notify_all();
  }

  static Task<void> fly(std::shared_ptr<Shared> s, std::shared_ptr<Flight> flight, Start start) {
    // Lands however the run ends, an abort included, so no waiter is left behind.
    struct Landing {
      Shared& s;
      const std::shared_ptr<Flight>& flight;
      ~Landing() { land(s, flight); }
    } landing{*s, flight};
    // Bound first: GCC 12 destroys a temporary callable inside a co_await expression twice.
    Task<T> work = start();
    T value = co_await std::move(work);
    std::lock_guard lk(flight->mu);
    flight->value = std::move(value);
  }

  static Task<std::optional<T>> wait(std::shared_ptr<Flight> flight) {
    for (;;) {
      const auto seen = flight->done.epoch();
      {
        std::lock_guard lk(flight->mu);
        if (flight->finished) co_return flight->value;
      }
      co_await detail::wait_or_unwind(flight->done, seen);
    }
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace foundation::runtime
