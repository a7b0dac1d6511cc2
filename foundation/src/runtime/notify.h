// Notify: the one waiting primitive every channel, lock and token of foundation/runtime is built
// on.
//
// A waiter reads the current epoch, checks its condition under its own lock, releases that lock and
// then awaits `wait(epoch)`. `notify_all` bumps the epoch and wakes every waiter. A waiter whose
// epoch is already stale completes at once, so a wake-up between the check and the wait is never
// lost.
//
// `wait_until` is the same wait with a deadline: one timer beside the wait, not a race of two
// operations, so a wake-up is never lost to the timer.
//
// Thread safety: all members may be called from any thread. A wait honours per-operation
// cancellation (racing, task abort): it then completes with `false` (`Cancelled` for
// `wait_until`). A waiting task runs on a strand or an I/O shard, as every task of the runtime
// does: a timed wait's timer is set and cancelled on the waiter's own executor.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace foundation::runtime {

class Notify {
 public:
  enum class WaitResult { Notified, Elapsed, Cancelled };

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // The current epoch; pass it to `wait` after checking the condition it guards.
  [[nodiscard]] std::uint64_t epoch() const;

  // Wakes every current waiter and makes every wait on an older epoch complete at once.
  void notify_all();

  // Completes with true once the epoch differs from `seen`, or with false when the awaiting
  // operation is cancelled first.
  [[nodiscard]] boost::asio::awaitable<bool> wait(std::uint64_t seen);

  // As `wait`, ending at `deadline` (steady clock) as well: Notified once the epoch differs from
  // `seen`, Elapsed when the deadline passed first (at once when it already has), Cancelled when
  // the awaiting operation was cancelled first.
  [[nodiscard]] boost::asio::awaitable<WaitResult> wait_until(
      std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

  // The same as an asynchronous operation for any completion token; the handler receives an
  // error_code (operation_aborted on cancellation).
  template <class Token>
  auto async_wait(std::uint64_t seen, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, seen](auto handler) { initiate(seen, std::nullopt, std::move(handler)); }, token);
  }

  // As async_wait with a deadline; the handler receives timed_out when it passed first.
  template <class Token>
  auto async_wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                        Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, seen, deadline](auto handler) { initiate(seen, deadline, std::move(handler)); },
        token);
  }

 private:
  struct Waiter {
    std::mutex mu;
    // Posts the completion to the waiter's own executor.
    std::move_only_function<void(boost::system::error_code)> complete;
    bool done = false;
    // A timed wait's timer. Set, waited on and cancelled on the waiter's executor only; the
    // posted completion keeps the waiter (and so the timer) alive until it has cancelled it.
    std::optional<boost::asio::steady_timer> timer;
  };

  template <class H>
  void initiate(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline,
                H handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto ex = boost::asio::get_associated_executor(handler);
    auto waiter = std::make_shared<Waiter>();
    waiter->complete = [h = std::move(handler), w = std::weak_ptr<Waiter>(waiter),
                        timed = deadline.has_value()](boost::system::error_code ec) mutable {
      auto ex = boost::asio::get_associated_executor(h);
      // A timed waiter is kept until its timer is cancelled on its own executor.
      std::shared_ptr<Waiter> keep = timed ? w.lock() : nullptr;
      boost::asio::post(ex, [h = std::move(h), ec, keep = std::move(keep)]() mutable {
        if (keep && keep->timer) keep->timer->cancel();
        keep.reset();
        std::move(h)(ec);
      });
    };
    {
      std::lock_guard lk(mu_);
      if (epoch_ == seen && (!deadline || *deadline > std::chrono::steady_clock::now())) {
        if (slot.is_connected()) {
          slot.assign([this, w = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type) {
            if (auto p = w.lock()) end_waiting(p, boost::asio::error::operation_aborted);
          });
        }
        waiters_.push_back(waiter);
        if (deadline) {
          // Started under the lock, on the waiter's executor: nothing can complete the waiter
          // before its timer exists, so the completion always finds it.
          waiter->timer.emplace(ex, *deadline);
          waiter->timer->async_wait(
              [this, w = std::weak_ptr<Waiter>(waiter)](boost::system::error_code ec) {
                if (ec == boost::asio::error::operation_aborted) return;
                if (auto p = w.lock()) end_waiting(p, boost::asio::error::timed_out);
              });
        }
        return;
      }
    }
    finish(*waiter, epoch() == seen ? boost::system::error_code(boost::asio::error::timed_out)
                                    : boost::system::error_code());
  }

  // Ends a registered wait that has not completed yet (cancelled or timed out). Touches the
  // Notify only while the wait is still registered, i.e. while its owner still waits on it.
  void end_waiting(const std::shared_ptr<Waiter>& w, boost::system::error_code ec);
  static void finish(Waiter& w, boost::system::error_code ec);
  // Drops a cancelled waiter so that waits raced in a loop do not pile up.
  void forget(const Waiter* w);

  mutable std::mutex mu_;
  std::uint64_t epoch_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

namespace detail {
// Unwinds the task when its cancellation has been requested. A wait that was woken in the same
// moment as it was cancelled (it lost a race, its task was aborted) resumes normally; this check
// after the wake-up keeps the waiter from then taking what it woke for.
inline boost::asio::awaitable<void> unwind_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// Awaits a change of `n` after `seen`; unwinds the task if the wait is cancelled, also when the
// change came at the same moment as the cancellation.
inline boost::asio::awaitable<void> wait_or_unwind(Notify& n, std::uint64_t seen) {
  const bool woken = co_await n.wait(seen);
  if (!woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_await unwind_if_cancelled();
}

// As wait_or_unwind, ending at `deadline` as well: false when the deadline passed first.
inline boost::asio::awaitable<bool> wait_until_or_unwind(
    Notify& n, std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  const Notify::WaitResult r = co_await n.wait_until(seen, deadline);
  if (r == Notify::WaitResult::Cancelled) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_await unwind_if_cancelled();
  co_return r == Notify::WaitResult::Notified;
}
}  // namespace detail

}  // namespace foundation::runtime
