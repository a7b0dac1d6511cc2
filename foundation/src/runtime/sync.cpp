/*
 * Keeps an asynchronous read-write lock in three fields under a plain mutex: a reader count, a
 * writer flag and a count of waiting writers. Acquirers loop, testing the fields and suspending on
 * the shared notifier when refused. Releases change the fields first, then wake the waiters to
 * test again. The mutex is never held across a co_await.
 */
#include "foundation/src/runtime/sync.h"

namespace foundation::runtime {

void AsyncRwLock::State::release_read() {
  {
    std::lock_guard lk(mu);
    --readers;
  }
  notify.notify_all();
}

void AsyncRwLock::State::release_write() {
  {
    std::lock_guard lk(mu);
    writer = false;
  }
  notify.notify_all();
}

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    // Without this release, overwriting `s_` would leave the old share counted in `readers` and
    // block writers for good.
    unlock();
    s_ = std::move(o.s_);
  }
  return *this;
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    s_ = std::move(o.s_);
  }
  return *this;
}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() const {
  auto s = s_;
  for (;;) {
    // Read before the test, so a release between the test and the wait is not missed.
    auto seen = s->notify.epoch();
    {
      std::lock_guard lk(s->mu);
      if (!s->writer && s->writers_waiting == 0) {
        ++s->readers;
        co_return ReadGuard(s);
      }
    }
    co_await detail::wait_or_unwind(s->notify, seen);
  }
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() const {
  // Counts this writer as waiting until it holds the lock; a cancelled wait takes the count
  // back and wakes the readers it held back.
  struct Waiting {
    std::shared_ptr<State> s;
    bool granted = false;
    explicit Waiting(std::shared_ptr<State> st) : s(std::move(st)) {
      std::lock_guard lk(s->mu);
      ++s->writers_waiting;
    }
    Waiting(const Waiting&) = delete;
    ~Waiting() {
      if (granted) return;
      {
        std::lock_guard lk(s->mu);
        --s->writers_waiting;
      }
      s->notify.notify_all();
    }
  };
  Waiting waiting(s_);
  for (;;) {
    auto seen = waiting.s->notify.epoch();
    {
      std::lock_guard lk(waiting.s->mu);
      if (!waiting.s->writer && waiting.s->readers == 0) {
        // Count and flag change under one lock, so no reader slips in between; `granted` stops the
        // destructor decrementing again.
        --waiting.s->writers_waiting;
        waiting.s->writer = true;
        waiting.granted = true;
        co_return WriteGuard(waiting.s);
      }
    }
    co_await detail::wait_or_unwind(waiting.s->notify, seen);
  }
}

}  // namespace foundation::runtime
