// foundation/runtime select: waiting for the first of several things, with nothing lost.
//
// `select_first` runs its branches together and yields the outcome of the first branch that
// claims the call's `Selection`. Unlike `race`, a branch decides for itself whether it won: an
// operation with a side effect (taking a request slot, counting a placement) claims before the
// effect and leaves it undone when another branch has already won. The losers are cancelled and
// awaited before the call returns.
//
// An item that a losing branch has already taken out of its channel (a broadcast event, a queue
// record: the cases listed at the top of runtime.h) is never dropped: `item_branch` keeps it in
// the caller's `Pending` slot, and the caller's next wait yields it first, without racing.
//
// Fairness: the branches are started in a random rotation, fresh for every call, so when several
// are ready at once none is preferred over time.
//
// Cancelling the awaiting task cancels every branch and unwinds the task as usual.
//
// Thread safety: a Selection may be claimed from any thread; select_first runs entirely inside
// its caller's task and starts no task of its own beyond its branches.
#pragma once

#include "foundation/src/runtime/runtime.h"

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace foundation::runtime {

// Who won one wait. Branches claim it; the first claim wins.
template <class Outcome>
class Selection {
 public:
  // Claims the win for the calling branch: false when another branch has already won.
  [[nodiscard]] bool claim() {
    std::lock_guard lk(mu_);
    if (claimed_) return false;
    claimed_ = true;
    return true;
  }
  // Stores the outcome of the branch that claimed.
  void set(Outcome outcome) {
    std::lock_guard lk(mu_);
    outcome_.emplace(std::move(outcome));
  }
  // claim() and set(): false (the outcome is dropped) when another branch has already won.
  bool finish(Outcome outcome) {
    if (!claim()) return false;
    set(std::move(outcome));
    return true;
  }
  [[nodiscard]] bool decided() const {
    std::lock_guard lk(mu_);
    return claimed_;
  }
  [[nodiscard]] std::optional<Outcome> take() {
    std::lock_guard lk(mu_);
    return std::exchange(outcome_, std::nullopt);
  }

 private:
  mutable std::mutex mu_;
  bool claimed_ = false;
  std::optional<Outcome> outcome_;
};

namespace detail {
// A uniformly random index below n (n > 0), from a per-thread generator.
[[nodiscard]] std::size_t random_rotation(std::size_t n);
}  // namespace detail

// Runs the branches together and yields the outcome of the first to claim. Each branch is a
// callable taking `Selection<Outcome>&` and returning Task<void>; it ends either by claiming
// (finish) or because it was cancelled. The callables are kept alive for the whole wait.
template <class Outcome, class... Branch>
Task<Outcome> select_first(Branch... branches) {
  constexpr std::size_t kCount = sizeof...(Branch);
  static_assert(kCount >= 2, "a wait for the first of several needs at least two branches");
  Selection<Outcome> selection;
  std::array<Task<void>, kCount> tasks{branches(selection)...};
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(kCount);
  const std::size_t start = detail::random_rotation(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    ops.push_back(asio::co_spawn(ex, std::move(tasks[(start + i) % kCount]), asio::deferred));
  }
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)order;
  if (auto outcome = selection.take()) co_return std::move(*outcome);
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

// What a losing branch took out of its channel, kept for the caller's next wait. The caller
// keeps one per channel across its waits and yields it before waiting again.
template <class Item>
using Pending = std::optional<Item>;

// The branch that takes the next item with `take` (a callable returning the item's Task) and
// wins with it as alternative `Index` of `Outcome`. When another branch has won meanwhile, the
// item goes to `pending` instead of being dropped. `pending` must outlive the wait.
template <std::size_t Index, class Outcome, class Item, class Take>
auto item_branch(Pending<Item>& pending, Take take) {
  return [&pending, take = std::move(take)](Selection<Outcome>& s) -> Task<void> {
    Item item = co_await take();
    if (s.claim()) {
      s.set(Outcome(std::in_place_index<Index>, std::move(item)));
    } else {
      pending.emplace(std::move(item));
    }
  };
}

}  // namespace foundation::runtime
