// Notify: the one waiting primitive every channel, lock and token of foundation/runtime is built
// on.
//
// A waiter reads the current epoch, checks its condition under its own lock, releases that lock and
// then awaits `wait(epoch)`. `notify_all` bumps the epoch and wakes every waiter. A waiter whose
// epoch is already stale completes at once, so a wake-up between the check and the wait is never
// lost.
//
// Thread safety: all members may be called from any thread. A wait honours per-operation
// cancellation (racing, task abort): it then completes with `false`.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace foundation::runtime {

class Notify {
 public:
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

  // The same as an asynchronous operation for any completion token; the handler receives an
  // error_code (operation_aborted on cancellation).
  template <class Token>
  auto async_wait(std::uint64_t seen, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, seen](auto handler) { initiate(seen, std::move(handler)); }, token);
  }

 private:
  struct Waiter {
    std::mutex mu;
    // Posts the completion to the waiter's own executor.
    std::move_only_function<void(boost::system::error_code)> complete;
    bool done = false;
  };

  template <class H>
  void initiate(std::uint64_t seen, H handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter>();
    waiter->complete = [h = std::move(handler)](boost::system::error_code ec) mutable {
      auto ex = boost::asio::get_associated_executor(h);
      boost::asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
    {
      std::lock_guard lk(mu_);
      if (epoch_ == seen) {
        if (slot.is_connected()) {
          slot.assign([this, w = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type) {
            if (auto p = w.lock()) {
              forget(p.get());
              finish(*p, boost::asio::error::operation_aborted);
            }
          });
        }
        waiters_.push_back(waiter);
        return;
      }
    }
    finish(*waiter, {});
  }

  static void finish(Waiter& w, boost::system::error_code ec);
  // Drops a cancelled waiter so that waits raced in a loop do not pile up.
  void forget(const Waiter* w);

  mutable std::mutex mu_;
  std::uint64_t epoch_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

namespace detail {
// Awaits a change of `n` after `seen`; unwinds the task if the wait is cancelled.
inline boost::asio::awaitable<void> wait_or_unwind(Notify& n, std::uint64_t seen) {
  const bool woken = co_await n.wait(seen);
  if (!woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
}
}  // namespace detail

}  // namespace foundation::runtime
