// foundation/runtime: the async runtime every component runs on.
//
// One multi-threaded io_context (`Runtime`) runs every task; one process-wide blocking pool runs
// SQLite, file and libcurl work (`spawn_blocking`). Tasks are C++20 coroutines (`Task<T>`, an Asio
// awaitable). `spawn` runs a task on its own strand, so a task never runs on two threads at once,
// and returns a `JoinHandle` that can await it or abort it. Every such strand is made on the
// I/O executor itself, never inside another strand, so tasks spawned from a task run in parallel.
//
// Cancellation: aborting a task (or losing a `race`) cancels the operation it is suspended in; the
// task then unwinds from that await. The unwinding uses Asio's operation_aborted exception, which
// `spawn` catches: our code never throws, and never catches that exception itself except through
// the helpers here. Long-lived work stops on a `CancellationToken` (child tokens, awaitable
// `cancelled()`), which is the ordinary way to stop a component.
//
// One rule for every wait here (joins, channel receives, locks, tokens, sleeps): cancelling the
// await unwinds the waiting task; a value or error the wait yields describes only what it waited
// for (a JoinError is the joined task's abort or failure, never the waiter's cancellation). Only
// Notify, the primitive they are built on, reports its cancellation as a value.
//
// Nothing taken is ever dropped. Waiting for the first of several things (`race`, `timeout`,
// `select_first` in select.h) cancels the branches that did not finish first, but a cancelled
// branch can still end with a value, in three ways:
//   1. already woken: its wait had completed and its resumption was queued when the cancellation
//      came (a channel receive woken by a send in the same instant as a timer);
//   2. ready at the same moment: it had what it waited for before it was ever suspended (a value
//      already queued, raced against a branch that is ready at once);
//   3. ignoring cancellation: the operation runs to its end whatever is asked of it (a transfer
//      whose response is complete, work on the blocking pool).
// The runtime's own waits avoid the first two: a receive, join or lock that is woken and
// cancelled together unwinds without taking (the item stays in its channel), and spawn_blocking
// ends its await at once when cancelled. For whatever value a branch still ends with, one rule:
// a branch that ended with a value always wins over one whose result is void (a timer, a token,
// a plain wait: nothing was taken there), and when both branches of a race ended with values
// the loser's is handed back beside the winner's (`RaceResult::other`). `select_first` keeps the
// rule by construction: a branch claims the win before it takes, and an item taken by a branch
// that lost goes to a slot the caller owns and is yielded by the caller's next wait.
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
// GCC 12: a co_await inside a conditional expression (`c ? co_await x : y`) destroys the awaited
// value twice (an executor's reference count then drops below zero). Use an if statement.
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
#include <condition_variable>
#include <cstdint>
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

// The I/O executor under `ex`, with every strand around it taken off. New strands are made on it:
// a strand made on a task's own executor would nest in the task's strand and run one handler at
// a time with everything else below that task.
[[nodiscard]] Executor io_executor(const Executor& ex);

// A new strand on the I/O executor under `ex` (see io_executor).
[[nodiscard]] asio::strand<Executor> make_task_strand(const Executor& ex);

// An executor for a new connection of a server: the next I/O shard of the runtime under `ex`,
// round robin. A shard is an io_context of its own run by one thread of its own; a runtime has
// as many as it has threads, started on first use. Connections spread over shards run without
// the locking and thread hand-offs of one context shared by every thread, but they are still
// part of the runtime: io_executor maps a shard to the runtime's own context, so a task
// spawned (or a strand made with make_task_strand) from code running on a shard runs on the
// runtime like every task. A handler that occupies its thread holds up the other connections of
// its shard; blocking work belongs on spawn_blocking as everywhere. With `ex` on no Runtime:
// io_executor(ex).
[[nodiscard]] Executor next_io_shard(const Executor& ex);

// True when `ex` runs on an I/O shard: one thread runs it, so what is posted to it already runs
// one handler at a time, as on a strand, without a strand's locking and indirection.
[[nodiscard]] bool is_io_shard(const Executor& ex);

namespace detail {
class IoShards;
// The io_context of a Runtime and of its shards: its services can be shut down ahead of its
// destruction, so that the runtime's contexts drop what they hold of each other while all of
// them still exist.
// The work whose results go back to one runtime from threads of its own (blocking-pool jobs,
// HTTP transfers on the client's driver thread), counted so that the runtime outlives the last
// outside thread that touches it. Work that can be ended early registers a stop hook, which the
// runtime runs when it is destroyed, before it waits for the count to reach zero.
class BlockingJobs {
 public:
  void add();
  void done();
  void wait_idle();
  // Hooks: registered under an id, removed by it, all run once by stop().
  std::uint64_t add_stop_hook(std::function<void()> hook);
  void remove_stop_hook(std::uint64_t id);
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
  std::uint64_t next_hook_ = 0;
  bool stopped_ = false;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks_;
};

class RuntimeContext : public asio::io_context {
 public:
  explicit RuntimeContext(int concurrency_hint);
  void shut_down_services() { shutdown(); }
  IoShards* shards = nullptr;              // the runtime's own context: its shards
  std::optional<Executor> home;            // a shard: the runtime's own context
  std::shared_ptr<BlockingJobs> blocking;  // shared by a runtime's context and its shards
};

// The completion of a blocking job yielding R.
template <class R>
struct BlockingSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};

// One counted job of BlockingJobs, or nothing for an executor of no Runtime. Movable. With a
// stop hook, the hook runs when the runtime is destroyed while the job still holds it (at once
// when that has already begun); release() removes it.
class BlockingHold {
 public:
  explicit BlockingHold(const Executor& ex, std::function<void()> on_runtime_stop = {});
  BlockingHold(BlockingHold&& other) noexcept
      : jobs_(std::move(other.jobs_)), hook_(std::exchange(other.hook_, std::nullopt)) {}
  BlockingHold& operator=(BlockingHold&&) = delete;
  ~BlockingHold() { release(); }
  void release() {
    if (auto jobs = std::move(jobs_)) {
      if (hook_) jobs->remove_stop_hook(*std::exchange(hook_, std::nullopt));
      jobs->done();
    }
  }

 private:
  std::shared_ptr<BlockingJobs> jobs_;
  std::optional<std::uint64_t> hook_;
};
}  // namespace detail

// Owns the io_context and its worker threads. Destroying it stops the context and joins the
// threads; tasks still suspended are destroyed with it.
class Runtime {
 public:
  // Past a few threads the shared context gets slower, not faster: a handler posted while threads
  // are idle wakes one of them, so the steps of one tick hop from thread to thread, each hop a
  // wake-up. With 16 threads on 16 cores the tick path fell seconds behind at 1,000 ticks/s (and
  // spent 160 % CPU on it); with 2 to 8 it kept within a few milliseconds. Blocking work has a
  // pool of its own.
  static constexpr unsigned kMaxDefaultThreads = 4;
  // `threads` = 0 picks the hardware concurrency, at least 2 and at most kMaxDefaultThreads.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] Executor executor() { return ctx_.get_executor(); }
  [[nodiscard]] asio::io_context& context() { return ctx_; }

  // Runs `task` on the runtime and blocks the calling thread (never a runtime thread) until it
  // ends; yields its value. For main() and tests.
  template <class T>
  T block_on(Task<T> task);

  // Stops the io_context and its shards and joins the worker threads. Idempotent.
  void shutdown();

 private:
  // block_on's one spawn, the same for every value type.
  void block_on_void(Task<void> task);

  detail::RuntimeContext ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<detail::IoShards> shards_;
  std::once_flag stopped_;
};

// The process-wide pool for blocking work (SQLite, files, libcurl).
asio::thread_pool& blocking_pool();

namespace detail {
// What a blocking job hands back: its value, or nothing for a void job.
template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class R>
Task<R> blocking_result(Task<std::optional<BlockingValue<R>>> t) {
  auto v = co_await std::move(t);
  if constexpr (!std::is_void_v<R>) co_return std::move(*v);
}

// The caller's side of one blocking job: its completion handler, taken exactly once, either by
// the job's end or by the caller's cancellation.
template <class H>
struct BlockingWaiter {
  BlockingWaiter(H h, const Executor& ex) : handler(std::move(h)), hold(ex) {}
  std::mutex mu;
  std::optional<H> handler;
  BlockingHold hold;  // released once the pool thread has let go of the caller

  std::optional<H> take() {
    std::lock_guard lk(mu);
    return std::exchange(handler, std::nullopt);
  }
};

// Resumes the caller on its own executor; the cancellation slot is cleared there first, never
// from inside the slot's own handler.
template <class H, class... V>
void post_blocking_completion(H h, std::exception_ptr e, V... v) {
  auto ex = asio::get_associated_executor(h);
  asio::post(ex, [h = std::move(h), e, ... v = std::move(v)]() mutable {
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(e, std::move(v)...);
  });
}
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with fn's result.
//
// Cancelling the await (an aborted task, a lost race, a `timeout`) ends it at once: the caller
// unwinds as from every other wait, and `fn` runs on to its end on the pool, where its result is
// dropped. So `fn` must own what it uses (captures by value, shared pointers), never a reference
// into the awaiting task's frame, which may be gone before `fn` ends.
//
// The caller's runtime waits, when it is destroyed, until the pool thread has let go of it: the
// result is handed over by a post to the caller's executor, and that post is the last thing the
// pool thread does with anything of the caller (a completion that also dropped the caller's
// executor on the pool thread, after the caller had resumed, could reach a runtime that a test or
// main() had destroyed meanwhile).
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using V = detail::BlockingValue<R>;
  // Deliberately not a coroutine: GCC 12 destroys a lambda temporary twice when it is passed by
  // value to a coroutine inside a co_await expression, and callers write exactly that.
  auto job = std::make_unique<F>(std::move(fn));
  auto waited = asio::async_initiate<const asio::use_awaitable_t<>&,
                                     void(std::exception_ptr, std::optional<V>)>(
      [](auto handler, std::unique_ptr<F> job) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto waiter = std::make_shared<detail::BlockingWaiter<H>>(std::move(handler), ex);
        if (slot.is_connected()) {
          slot.assign([w = std::weak_ptr<detail::BlockingWaiter<H>>(waiter)](
                          asio::cancellation_type) {
            auto p = w.lock();
            if (!p) return;
            if (auto h = p->take()) {
              detail::post_blocking_completion(std::move(*h),
                                               std::make_exception_ptr(boost::system::system_error(
                                                   asio::error::operation_aborted)),
                                               std::optional<V>());
            }
          });
        }
        // The pool-side coroutine completes into a handler of the pool's own (no executor of
        // the caller's is associated with it), which posts the result to the caller unless the
        // caller has stopped waiting.
        asio::co_spawn(
            blocking_pool(),
            [job = std::move(job)]() mutable -> Task<std::optional<V>> {
              if constexpr (std::is_void_v<R>) {
                (*job)();
                co_return std::optional<V>(std::in_place);
              } else {
                co_return std::optional<V>((*job)());
              }
            },
            [waiter = std::move(waiter)](std::exception_ptr e, std::optional<V> value) mutable {
              if (auto h = waiter->take()) {
                detail::post_blocking_completion(std::move(*h), e, std::move(value));
              }
              waiter->hold.release();
            });
      },
      asio::use_awaitable, std::move(job));
  return detail::blocking_result<R>(std::move(waited));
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
// What a spawned task shares with its handles, but its value.
struct JoinStateBase {
  explicit JoinStateBase(asio::strand<Executor> s) : strand(std::move(s)) {}
  virtual ~JoinStateBase() = default;
  std::mutex mu;
  Notify done;
  bool finished = false;
  // The task's strand while it runs. Dropped when it ends: a strand must not outlive its
  // io_context, and a handle may outlive the runtime.
  std::optional<asio::strand<Executor>> strand;
  // co_spawn installs its cancellation handler here; emitted and cleared on the strand only.
  asio::cancellation_signal signal;
  // Stores `error` as the outcome unless the task stored one; called with `mu` held.
  virtual void fail_unless_stored(JoinError error) = 0;
};

template <class T>
struct JoinState final : JoinStateBase {
  using JoinStateBase::JoinStateBase;
  std::optional<std::expected<T, JoinError>> result;  // empty once taken by join()
  void fail_unless_stored(JoinError error) override {
    if (!result) result.emplace(std::unexpected(std::move(error)));
  }
};
JoinError join_error_from(std::exception_ptr e);

// Spawns `body` on `strand` with the completion below. Not a template: every spawn shares it,
// whatever its task yields (`body` stores the task's outcome in the state itself).
//
// The completion is an owner of the join state. co_spawn keeps its cancellation handler inside
// the state's signal and uses it until it calls the completion, so the state cannot go before
// then, whoever else drops it. The completion then clears the slot at once, on the strand and
// while co_spawn's frame is still alive, so nothing of co_spawn's is left in a state that a join
// handle may keep for longer. Destroyed without being called (the runtime went away with the
// task still suspended), it ends the task as cancelled.
void spawn_joined(asio::strand<Executor> strand, Task<void> body,
                  std::shared_ptr<JoinStateBase> state);

template <class T>
Task<void> run_spawned(std::shared_ptr<JoinState<T>> s, Task<T> t) {
  std::optional<std::expected<T, JoinError>> r;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      r.emplace();
    } else {
      r.emplace(co_await std::move(t));
    }
  } catch (...) {
    r.emplace(std::unexpected(join_error_from(std::current_exception())));
  }
  std::lock_guard lk(s->mu);
  s->result = std::move(r);
}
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
    std::optional<asio::strand<Executor>> strand;
    {
      std::lock_guard lk(s_->mu);
      strand = s_->strand;
    }
    if (strand) asio::post(*strand, [s = s_] { s->signal.emit(asio::cancellation_type::all); });
  }

  [[nodiscard]] bool is_finished() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->finished;
  }

  // Waits for the task to end and yields its value, or JoinError: Cancelled when the task was
  // aborted, Failed when it threw (or the handle is empty). The value is handed out once; a
  // second join yields Failed. JoinError describes the task only: when the wait itself is
  // cancelled (a lost race, the waiting task aborted), the waiting task unwinds like every other
  // await here, and the joined task goes on.
  Task<std::expected<T, JoinError>> join() const { return wait_for(s_); }

  [[nodiscard]] bool valid() const { return s_ != nullptr; }

 private:
  // Takes the state by value: the task may be awaited after this handle is gone.
  static Task<std::expected<T, JoinError>> wait_for(std::shared_ptr<detail::JoinState<T>> s) {
    if (!s) co_return std::unexpected(JoinError{JoinError::Kind::Failed, "empty join handle"});
    for (;;) {
      auto seen = s->done.epoch();
      {
        std::lock_guard lk(s->mu);
        if (s->finished) {
          if (!s->result) {
            co_return std::unexpected(JoinError{JoinError::Kind::Failed, "result already taken"});
          }
          auto r = std::move(*s->result);
          s->result.reset();
          co_return r;
        }
      }
      co_await detail::wait_or_unwind(s->done, seen);
    }
  }

  std::shared_ptr<detail::JoinState<T>> s_;
};

// Spawns `task` on a strand of its own, on the I/O executor under `ex`: a task spawned from inside
// a task runs beside its parent, not inside the parent's strand.
template <class T>
JoinHandle<T> spawn(Executor ex, Task<T> task) {
  auto strand = make_task_strand(ex);
  auto s = std::make_shared<detail::JoinState<T>>(strand);
  detail::spawn_joined(std::move(strand), detail::run_spawned<T>(s, std::move(task)), s);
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

struct CancellationTokenState;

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

  // A callback run once when the token is cancelled, while the registration lives. For a wait
  // that has a wake-up of its own (a transfer on another thread): it costs no task and no race,
  // whose lost branch unwinds by an exception. The callback runs on the cancelling thread, with
  // no lock held; it may still run once just after the registration ends if the cancellation
  // came at that moment, so it holds what it touches weakly. It never runs when the token was
  // already cancelled at registration (check `is_cancelled()` first).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class CancellationToken;
    Registration(std::weak_ptr<struct CancellationTokenState> s, std::uint64_t id)
        : s_(std::move(s)), id_(id) {}
    std::weak_ptr<struct CancellationTokenState> s_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

 private:
  using State = CancellationTokenState;
  explicit CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------------------------
// Time

// Suspends for `d` (or until `t`) on the steady clock.
Task<void> sleep(Duration d);
Task<void> sleep_until(TimePoint t);

struct Elapsed {};  // a timeout ran out

// Unwinds the calling task when its cancellation has been requested. For code that received
// operation_aborted from an I/O operation as an error value: a wait that was cancelled unwinds,
// it does not report the cancellation as a result of its own (which would then win a race).
inline Task<void> unwind_if_cancelled() {
  return detail::unwind_if_cancelled();
}

// Runs `task` with a deadline: yields its value, or Elapsed (the task is then cancelled and
// awaited). A value the task ends with is never dropped: when the task produced it anyway (it
// could not be stopped in time), its value is yielded, not Elapsed. The bound is therefore only
// as good as the task's answer to cancellation; every wait of the runtime answers at once.
template <class T>
Task<std::expected<T, Elapsed>> timeout(Duration d, Task<T> task);

// The periodic ticker `Interval` is in monotonic_clock.h (it runs on an injectable clock).

// ---------------------------------------------------------------------------------------------
// Racing

namespace detail {
template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
}  // namespace detail

// What a race yields: the winner (index 0 for the first branch, 1 for the second; void results
// become std::monostate) and, when the losing branch too ended with a value, that value in
// `other` (see the rule at the top of this file). Reads as the variant it derives from.
template <class A, class B>
struct RaceResult : std::variant<detail::Slot<A>, detail::Slot<B>> {
  using Winner = std::variant<detail::Slot<A>, detail::Slot<B>>;
  using Winner::Winner;
  // The loser's value, with the loser's index. Empty unless both branches ended with one and
  // neither result is void.
  std::optional<Winner> other;
};

// Runs both awaitables concurrently; the first to finish wins and the other is cancelled and
// awaited. When both are ready together the earlier branch wins, i.e. `a` has priority, except
// that a branch that ended with a value always wins over a void one (nothing is taken by a
// void branch: a sleep, a token, a plain wait).
template <class A, class B>
Task<RaceResult<A, B>> race(Task<A> a, Task<B> b);

// As `race`, but the branches are started in a random order, so neither has priority when
// both are ready.
template <class A, class B>
Task<RaceResult<A, B>> race_fair(Task<A> a, Task<B> b);

}  // namespace foundation::runtime

#include "foundation/src/runtime/runtime_inl.h"
