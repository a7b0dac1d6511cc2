#include "foundation/src/runtime/notify.h"

#include <algorithm>

namespace foundation::runtime {

std::uint64_t Notify::epoch() const {
  std::lock_guard lk(mu_);
  return epoch_;
}

void Notify::notify_all() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lk(mu_);
    ++epoch_;
    woken.swap(waiters_);
  }
  for (auto& w : woken) finish(*w, {});
}

void Notify::forget(const Waiter* w) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [w](const std::shared_ptr<Waiter>& p) { return p.get() == w; });
  if (it != waiters_.end()) {
    *it = std::move(waiters_.back());
    waiters_.pop_back();
  }
}

void Notify::end_waiting(const std::shared_ptr<Waiter>& w, boost::system::error_code ec) {
  // Claim the waiter first: once a notify_all has completed it, the waiter's owner may resume
  // and drop the Notify, so it must not be touched then.
  std::move_only_function<void(boost::system::error_code)> complete;
  {
    std::lock_guard lk(w->mu);
    if (w->done) return;
    w->done = true;
    complete = std::move(w->complete);
  }
  forget(w.get());
  complete(ec);
}

void Notify::finish(Waiter& w, boost::system::error_code ec) {
  std::move_only_function<void(boost::system::error_code)> complete;
  {
    std::lock_guard lk(w.mu);
    if (w.done) return;
    w.done = true;
    complete = std::move(w.complete);
  }
  // Never completes inline: the waiter resumes on its own executor.
  complete(ec);
}

boost::asio::awaitable<bool> Notify::wait(std::uint64_t seen) {
  auto [ec] = co_await async_wait(seen, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

boost::asio::awaitable<Notify::WaitResult> Notify::wait_until(
    std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  auto [ec] = co_await async_wait_until(seen, deadline,
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!ec) co_return WaitResult::Notified;
  if (ec == boost::asio::error::timed_out) co_return WaitResult::Elapsed;
  co_return WaitResult::Cancelled;
}

}  // namespace foundation::runtime
