// Template definitions of runtime.h; not to be included directly.
#pragma once

#include <random>

namespace foundation::runtime {

namespace detail {

// Wraps a task so that it yields a value even when it is void.
template <class T>
Task<Slot<T>> as_value(Task<T> t) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(t);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(t);
  }
}

// Picks the race's outcome from what each branch ended with (see the rule in runtime.h).
// `a_first`: branch a finished before branch b.
template <class A, class B>
RaceResult<A, B> race_outcome(std::optional<Slot<A>>& ra, std::optional<Slot<B>>& rb,
                              bool a_first) {
  using R = RaceResult<A, B>;
  if (ra && rb) {
    // Both ended with a value. A void result carries nothing: the other wins whatever the order.
    if constexpr (std::is_void_v<A> && !std::is_void_v<B>) {
      return R(std::in_place_index<1>, std::move(*rb));
    } else if constexpr (std::is_void_v<B> && !std::is_void_v<A>) {
      return R(std::in_place_index<0>, std::move(*ra));
    } else {
      R r = a_first ? R(std::in_place_index<0>, std::move(*ra))
                    : R(std::in_place_index<1>, std::move(*rb));
      if constexpr (!std::is_void_v<A> && !std::is_void_v<B>) {
        r.other.emplace(a_first ? typename R::Winner(std::in_place_index<1>, std::move(*rb))
                                : typename R::Winner(std::in_place_index<0>, std::move(*ra)));
      }
      return r;
    }
  }
  if (ra) return R(std::in_place_index<0>, std::move(*ra));
  return R(std::in_place_index<1>, std::move(*rb));
}

// The shared part of one race. Both branches run on the race's executor (a strand or a shard,
// as every task here), so the first branch to end with a value cancels the other at once, in
// the same turn: a branch woken in that turn resumes cancelled and takes nothing.
struct RaceState {
  std::mutex mu;
  int winner = -1;   // the first branch to end with a value
  int running = 2;
  std::exception_ptr errors[2];
  asio::cancellation_signal signals[2];
  std::move_only_function<void()> complete;  // resumes the race

  [[nodiscard]] bool decided() {
    std::lock_guard lk(mu);
    return winner >= 0;
  }
  // The win for `branch` if no branch has won yet; the other branch is then cancelled.
  void finish_with_value(int branch);
  void branch_done(int branch, std::exception_ptr e);
};

// Starts both branches on `ex` (`b` first when `swap`), each with a cancellation slot of its own
// that the race's own cancellation reaches, and completes once both have ended. Not a template:
// the spawning is compiled once for every race, whatever its branches yield.
Task<void> run_race(Executor ex, std::shared_ptr<RaceState> st, Task<void> a, Task<void> b,
                    bool swap);

template <class A, class B>
Task<RaceResult<A, B>> race_impl(Task<A> a, Task<B> b, bool swap) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RaceState>();
  std::optional<Slot<A>> ra;
  std::optional<Slot<B>> rb;
  // A branch whose rival has already won is never started: it would take what is ready (a
  // queued value) only to lose it.
  auto run_a = [&]() -> Task<void> {
    if (st->decided()) co_return;
    ra.emplace(co_await as_value<A>(std::move(a)));
    st->finish_with_value(0);
  };
  auto run_b = [&]() -> Task<void> {
    if (st->decided()) co_return;
    rb.emplace(co_await as_value<B>(std::move(b)));
    st->finish_with_value(1);
  };
  // Held in a variable: GCC 12 mishandles temporaries with destructors in a co_await expression.
  auto both = run_race(ex, st, run_a(), run_b(), swap);
  co_await std::move(both);
  int winner;
  {
    std::lock_guard lk(st->mu);
    winner = st->winner;
  }
  // Neither ended with a value: both were cancelled (typically this race itself) or failed.
  if (winner < 0) std::rethrow_exception(st->errors[0] ? st->errors[0] : st->errors[1]);
  co_return race_outcome<A, B>(ra, rb, winner == 0);
}

bool random_bit();

// Awaits `task` and keeps its value in `out` (which outlives the await: block_on's own).
template <class T>
Task<void> keep_value(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace detail

template <class T>
T Runtime::block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    block_on_void(std::move(task));
  } else {
    std::optional<T> out;
    block_on_void(detail::keep_value<T>(std::move(task), out));
    return std::move(*out);
  }
}

template <class A, class B>
Task<RaceResult<A, B>> race(Task<A> a, Task<B> b) {
  return detail::race_impl<A, B>(std::move(a), std::move(b), false);
}

template <class A, class B>
Task<RaceResult<A, B>> race_fair(Task<A> a, Task<B> b) {
  return detail::race_impl<A, B>(std::move(a), std::move(b), detail::random_bit());
}

template <class T>
Task<std::expected<T, Elapsed>> timeout(Duration d, Task<T> task) {
  // The task's value wins over the timer's nothing, also when the timer finished first.
  auto r = co_await race(std::move(task), sleep(d));
  if (r.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<T, Elapsed>{};
  } else {
    co_return std::expected<T, Elapsed>(std::move(std::get<0>(r)));
  }
}

}  // namespace foundation::runtime
