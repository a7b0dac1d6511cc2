// foundation/runtime: the async runtime every component runs on.
//
// One multi-threaded io_context (`Runtime`) runs every task; one process-wide blocking pool runs
// SQLite, file and libcurl work (`spawn_blocking`). Tasks are C++20 coroutines (`Task<T>`, an Asio
// awaitable). `spawn` runs a task on its own strand, so a task never runs on two threads at once,
// and returns a `JoinHandle` that can await it or abort it.
//
// Cancellation: aborting a task (or losing a `race`) cancels the operation it is suspended in; the
// task then unwinds from that await. The unwinding uses Asio's operation_aborted exception, which
// `spawn` catches: our code never throws, and never catches that exception itself except through
// the helpers here. Long-lived work stops on a `CancellationToken` (child tokens, awaitable
// `cancelled()`), which is the ordinary way to stop a component.
//
// Lifetimes: a coroutine lambda's captures live in the lambda object, not in the coroutine frame.
// Never spawn `[x]() -> Task<> {...}()` (the lambda dies when spawn returns and the task reads
// freed captures); pass the lambda itself, `spawn(ex, [x]() -> Task<> {...})`, which keeps it alive
// for the task's lifetime, or pass values as coroutine parameters. Awaiting such a call directly
// within one full expression (`co_await [&]() -> Task<> {...}()`) is fine.
//
// GCC 12: a lambda temporary passed by value to a coroutine inside a co_await expression is
// destroyed twice (`co_await coro([s = std::string()] {...})`). Bind such a lambda to a variable
// first, or make the callee a plain function returning a Task (as spawn_blocking is).
// GCC 12: a co_await inside an if-condition whose branch throws can corrupt the coroutine frame
// (seen as an illegal-instruction trap on resume). Bind the awaited value to a variable first.
//
// Thread safety: every type here may be used from any thread unless its comment says otherwise.
// Never hold a std::mutex across a co_await.
#pragma once

#include "foundation/src/runtime/notify.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace foundation::runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------------------------------------
// Runtime

// Owns the io_context and its worker threads. Destroying it stops the context and joins the
// threads; tasks still suspended are destroyed with it.
class Runtime {
 public:
  // `threads` = 0 picks the hardware concurrency (at least 2).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] Executor executor() { return ctx_.get_executor(); }
  [[nodiscard]] asio::io_context& context() { return ctx_; }

  // Runs `task` on the runtime and blocks the calling thread (never a runtime thread) until it
  // ends; yields its value. For main() and tests.
  template <class T>
  T block_on(Task<T> task) {
    auto fut = asio::co_spawn(asio::make_strand(ctx_), std::move(task), asio::use_future);
    return fut.get();
  }

  // Stops the io_context and joins the worker threads. Idempotent.
  void shutdown();

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::once_flag stopped_;
};

// The process-wide pool for blocking work (SQLite, files, libcurl).
asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor with fn's result.
// If the caller is aborted meanwhile, `fn` still runs to its end; its result is dropped.
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Deliberately not a coroutine: GCC 12 destroys a lambda temporary twice when it is passed by
  // value to a coroutine inside a co_await expression, and callers write exactly that.
  return asio::co_spawn(
      blocking_pool(), [f = std::move(fn)]() mutable -> Task<R> { co_return f(); },
      asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------
// Tasks

// Why a task produced no value.
struct JoinError {
  enum class Kind { Cancelled, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // the exception text for Failed
  [[nodiscard]] bool cancelled() const { return kind == Kind::Cancelled; }
};

namespace detail {
template <class T>
struct JoinState {
  std::mutex mu;
  Notify done;
  bool finished = false;
  std::optional<std::expected<T, JoinError>> result;  // empty once taken by join()
  asio::cancellation_signal signal;
  asio::strand<Executor> strand;
  explicit JoinState(asio::strand<Executor> s) : strand(std::move(s)) {}
};
JoinError join_error_from(std::exception_ptr e);
}  // namespace detail

// A handle to a spawned task. Dropping the handle detaches the task (it keeps running).
// Copyable: copies refer to the same task.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : s_(std::move(s)) {}

  // Requests cancellation of the task: the await it is suspended in is cancelled and it unwinds.
  // A task that already finished is unaffected. Safe from any thread.
  void abort() const {
    if (!s_) return;
    asio::post(s_->strand, [s = s_] { s->signal.emit(asio::cancellation_type::all); });
  }

  [[nodiscard]] bool is_finished() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->finished;
  }

  // Waits for the task to end and yields its value, or JoinError (Cancelled when it was aborted,
  // Failed when it threw). The value is handed out once; a second join yields Failed.
  Task<std::expected<T, JoinError>> join() const {
    if (!s_) co_return std::unexpected(JoinError{JoinError::Kind::Failed, "empty join handle"});
    for (;;) {
      auto seen = s_->done.epoch();
      {
        std::lock_guard lk(s_->mu);
        if (s_->finished) {
          if (!s_->result) {
            co_return std::unexpected(JoinError{JoinError::Kind::Failed, "result already taken"});
          }
          auto r = std::move(*s_->result);
          s_->result.reset();
          co_return r;
        }
      }
      const bool woken = co_await s_->done.wait(seen);
      if (!woken) {
        co_return std::unexpected(JoinError{JoinError::Kind::Cancelled, "join cancelled"});
      }
    }
  }

  [[nodiscard]] bool valid() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::JoinState<T>> s_;
};

// Spawns `task` on its own strand of `ex`.
template <class T>
JoinHandle<T> spawn(Executor ex, Task<T> task) {
  auto strand = asio::make_strand(ex);
  auto s = std::make_shared<detail::JoinState<T>>(strand);
  auto body = [](std::shared_ptr<detail::JoinState<T>> s, Task<T> t) -> Task<void> {
    std::optional<std::expected<T, JoinError>> r;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        r.emplace();
      } else {
        r.emplace(co_await std::move(t));
      }
    } catch (...) {
      r.emplace(std::unexpected(detail::join_error_from(std::current_exception())));
    }
    {
      std::lock_guard lk(s->mu);
      s->finished = true;
      s->result = std::move(r);
    }
    s->done.notify_all();
  };
  asio::co_spawn(strand, body(s, std::move(task)),
                 asio::bind_cancellation_slot(s->signal.slot(), asio::detached));
  return JoinHandle<T>(std::move(s));
}

// Spawns a callable returning a Task (the callable is kept alive for the task's lifetime).
template <class F>
auto spawn(Executor ex, F f) -> JoinHandle<typename std::invoke_result_t<F&>::value_type>
requires std::is_invocable_v<F&> {
  using T = typename std::invoke_result_t<F&>::value_type;
  return spawn<T>(std::move(ex), [](F f) -> Task<T> { co_return co_await f(); }(std::move(f)));
}

// ---------------------------------------------------------------------------------------------
// Cancellation

// A cancellation token: cancelling it cancels every child made from it (recursively); cancelling a
// child leaves its parent alone. Copies share one state.
class CancellationToken {
 public:
  CancellationToken();
  [[nodiscard]] CancellationToken child() const;
  void cancel() const;
  [[nodiscard]] bool is_cancelled() const;
  // Completes when the token is cancelled (at once if it already is). If the await itself is
  // cancelled first (a lost race, an aborted task), the task unwinds as usual.
  [[nodiscard]] Task<void> cancelled() const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------------------------
// Time

// Suspends for `d` (or until `t`) on the steady clock.
Task<void> sleep(Duration d);
Task<void> sleep_until(TimePoint t);

struct Elapsed {};  // a timeout ran out

// Runs `task` with a deadline: yields its value, or Elapsed (the task is then cancelled).
template <class T>
Task<std::expected<T, Elapsed>> timeout(Duration d, Task<T> task);

// A periodic ticker: the first tick completes at once, then every `period` after the previous
// scheduled tick; missed ticks are skipped, not bunched.
class Interval {
 public:
  explicit Interval(Duration period) : period_(period) {}
  Task<void> tick();

 private:
  Duration period_;
  std::optional<TimePoint> next_;
};

// ---------------------------------------------------------------------------------------------
// Racing

// Runs both awaitables concurrently; the first to finish wins and the other is cancelled and
// awaited. Yields variant index 0 for `a`, 1 for `b` (void results become std::monostate). When
// both are ready together the earlier branch wins, i.e. `a` has priority.
template <class A, class B>
auto race(Task<A> a, Task<B> b);

// As `race`, but when `biased` is false the branches are started in a random order, so neither
// has priority when both are ready.
template <class A, class B>
auto race_fair(Task<A> a, Task<B> b);

}  // namespace foundation::runtime

#include "foundation/src/runtime/runtime_inl.h"
