// Async locks for the few places that hold a lock across an await.
//
// `AsyncMutex` serves waiters strictly in arrival order (first in, first out). A waiter whose
// lock() is cancelled (a lost race, an aborted task) leaves the queue and never holds the lock; a
// lock granted at the same moment as the cancellation is released again, so nothing is leaked.
//
// `AsyncRwLock` lets many readers or one writer in. A writer waits for every reader to leave, and
// while a writer waits no new reader gets in, so a steady stream of readers never starves it; the
// readers held back get in once no writer holds or waits for the lock. Readers may hold the lock
// across awaits. A cancelled read() or write() returns without holding the lock, and a cancelled
// writer stops holding readers back. Waiters are not served in arrival order: whoever finds the
// lock free on a wake-up takes it.
//
// `AsyncLocked<T>` and `AsyncRwLocked<T>` pair a value with the lock that guards it; the lock is
// not taken for you, so the value is only touched under a guard of its `mutex` or `lock`.
//
// Thread safety: all members may be used from any thread. A guard may be released on any thread.
#pragma once

#include "foundation/src/runtime/notify.h"

#include <boost/system/system_error.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace foundation::runtime {

class AsyncMutex {
  struct Entry {
    bool granted = false;
  };
  struct State {
    std::mutex mu;
    bool locked = false;
    std::deque<std::shared_ptr<Entry>> queue;
    Notify notify;

    void unlock() {
      {
        std::lock_guard lk(mu);
        if (queue.empty()) {
          locked = false;
          return;
        }
        queue.front()->granted = true;  // ownership passes straight to the next in line
        queue.pop_front();
      }
      notify.notify_all();
    }
  };

 public:
  // Holds the lock until destroyed or `unlock()`ed. Movable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (auto s = std::move(s_)) s->unlock();
    }
    [[nodiscard]] bool owns_lock() const { return s_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  AsyncMutex() : s_(std::make_shared<State>()) {}

  // Waits for the lock in arrival order.
  [[nodiscard]] boost::asio::awaitable<Guard> lock() {
    auto s = s_;
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lk(s->mu);
      if (!s->locked && s->queue.empty()) {
        s->locked = true;
        co_return Guard(s);
      }
      entry = std::make_shared<Entry>();
      s->queue.push_back(entry);
    }
    for (;;) {
      auto seen = s->notify.epoch();
      {
        std::lock_guard lk(s->mu);
        if (entry->granted) co_return Guard(s);
      }
      const bool woken = co_await s->notify.wait(seen);
      if (!woken) {
        bool granted;
        {
          std::lock_guard lk(s->mu);
          granted = entry->granted;
          if (!granted) std::erase(s->queue, entry);
        }
        if (granted) s->unlock();
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

  // Takes the lock only if it is free and nobody is waiting.
  [[nodiscard]] std::optional<Guard> try_lock() {
    std::lock_guard lk(s_->mu);
    if (s_->locked || !s_->queue.empty()) return std::nullopt;
    s_->locked = true;
    return Guard(s_);
  }

  [[nodiscard]] bool is_locked() const {
    std::lock_guard lk(s_->mu);
    return s_->locked;
  }

 private:
  std::shared_ptr<State> s_;
};

class AsyncRwLock {
  struct State {
    std::mutex mu;
    std::size_t readers = 0;
    bool writer = false;
    std::size_t writers_waiting = 0;
    Notify notify;
    void release_read();
    void release_write();
  };

 public:
  // Holds a share of the lock until destroyed or `unlock()`ed. Movable.
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& o) noexcept : s_(std::move(o.s_)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock() {
      if (auto s = std::move(s_)) s->release_read();
    }
    [[nodiscard]] bool owns_lock() const { return s_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  // Holds the lock alone until destroyed or `unlock()`ed. Movable.
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& o) noexcept : s_(std::move(o.s_)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock() {
      if (auto s = std::move(s_)) s->release_write();
    }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  AsyncRwLock() : s_(std::make_shared<State>()) {}

  // Waits until no writer holds the lock or waits for it.
  [[nodiscard]] boost::asio::awaitable<ReadGuard> read() const;
  // Waits until nobody holds the lock; keeps new readers out meanwhile.
  [[nodiscard]] boost::asio::awaitable<WriteGuard> write() const;

 private:
  std::shared_ptr<State> s_;
};

// A value behind an asynchronous mutex (held across awaits by its users).
template <class T>
struct AsyncLocked {
  AsyncLocked() = default;
  explicit AsyncLocked(T v) : value(std::move(v)) {}
  AsyncMutex mutex;
  T value;
};

// A value behind an asynchronous read-write lock.
template <class T>
struct AsyncRwLocked {
  AsyncRwLock lock;
  T value;
};

}  // namespace foundation::runtime
