// Channels between tasks: broadcast (fixed capacity, lag reports), watch (latest value), mpsc
// (bounded queue) and oneshot.
//
// Every receive honours per-operation cancellation: a cancelled receive takes nothing out of the
// channel, and the task unwinds as described in runtime.h. That holds also when the value arrived
// in the same moment as the cancellation: a receive that is woken and cancelled together unwinds
// without taking, so the value stays for the next receive.
//
// Timed receives (`recv_until`, `recv_for`) and the mpsc timed send (`send_until`) are one wait
// with a deadline each. A timed receive is not a receive raced
// against a timer: they yield the item, Elapsed, or the channel's own error, and an item is never
// taken by a receive that then reports Elapsed. An item that is ready is yielded even when the
// deadline has already passed.
//
// Thread safety: senders and receivers may be used from any thread; one receiver object is used by
// one task at a time. Copies of a Sender are further senders; a channel closes for its receivers
// when the last sender is gone.
//
// A default-constructed Sender or Receiver belongs to a channel of its own whose other side is
// already gone: a receiver finds it closed and empty, a sender finds no receiver (broadcast) or a
// closed channel (mpsc); a watch handle holds a value-initialised T. Assigning a real handle over
// it is the usual way to use one.
#pragma once

#include "foundation/src/runtime/notify.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace foundation::runtime {

namespace detail {
// Counts live handles of one side of a channel; runs `on_last` when the last one goes.
template <class State, void (*OnLast)(State&), std::size_t State::*Count>
class Counted {
 public:
  Counted() = default;
  explicit Counted(std::shared_ptr<State> s) : s_(std::move(s)) {}  // count already taken
  Counted(const Counted& o) : s_(o.s_) { add(); }
  Counted(Counted&& o) noexcept : s_(std::move(o.s_)) {}
  Counted& operator=(Counted o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Counted() { reset(); }
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->mu);
      last = --((*s_).*Count) == 0;
    }
    if (last) OnLast(*s_);
    s_.reset();
  }
  State* operator->() const { return s_.get(); }
  const std::shared_ptr<State>& ptr() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void add() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++((*s_).*Count);
  }
  std::shared_ptr<State> s_;
};
}  // namespace detail

struct Closed {};  // the other side of the channel is gone

// Why a timed receive of an mpsc or oneshot channel yielded no item.
enum class TimedRecvError {
  Elapsed,  // the deadline passed first; nothing was taken
  Closed,   // the other side is gone and nothing is left
};

// ---------------------------------------------------------------------------------------------
namespace broadcast {

struct SendError {};  // there was no receiver; the value was dropped

// Lagged: the receiver fell more than `capacity` events behind; `missed` events are lost and the
// next receive yields the oldest event still kept. Closed: every sender is gone and nothing is
// left. Empty: try_recv found nothing pending. Elapsed: a timed receive's deadline passed first.
struct RecvError {
  enum class Kind { Lagged, Closed, Empty, Elapsed };
  Kind kind;
  std::uint64_t missed = 0;
};

// A slot lets go of its event once every receiver that was there when it was sent has taken it
// (or has gone, or has lagged past it), so that what an event holds goes back as soon as nobody
// needs it instead of when the slot is next written, `capacity` events later.
template <class T>
struct Slot {
  std::optional<T> value;
  std::size_t unread = 0;  // receivers that will still take `value`
};

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap), ring(cap) {}
  std::mutex mu;
  std::size_t capacity;
  std::vector<Slot<T>> ring;
  std::uint64_t tail = 0;  // sequence number of the next event to be sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  // `tail` and "every sender is gone", readable without `mu`: a receiver polling an empty
  // channel then does not contend with the senders for the lock.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> senders_left{true};
  Notify notify;
  static void senders_gone(State& s) {
    s.senders_left.store(false, std::memory_order_release);
    s.notify.notify_all();
  }
  static void receivers_gone(State&) {}
  std::uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }
  // A receiver at `next` takes part in the events it has yet to take: `delta` is +1 for a new
  // copy of it, -1 when it goes. The caller holds `mu`.
  void count_unread(std::uint64_t next, int delta) {
    for (std::uint64_t seq = std::max(next, oldest()); seq < tail; ++seq) {
      Slot<T>& slot = ring[seq % capacity];
      if (delta > 0) {
        ++slot.unread;
      } else if (--slot.unread == 0) {
        slot.value.reset();
      }
    }
  }
  // The channel of a default-constructed handle.
  static std::shared_ptr<State> lone(std::size_t senders, std::size_t receivers) {
    auto s = std::make_shared<State>(1);
    s->senders = senders;
    s->receivers = receivers;
    s->senders_left.store(senders > 0);
    return s;
  }
};

template <class T>
class Receiver;

template <class T>
class Sender {
  using S = State<T>;
  using Handle = detail::Counted<S, &S::senders_gone, &S::senders>;

 public:
  Sender() : h_(S::lone(1, 0)) {}
  explicit Sender(std::shared_ptr<S> s) : h_(std::move(s)) {}

  // Sends to every receiver; yields how many receivers there were, or SendError when none.
  std::expected<std::size_t, SendError> send(T value) const {
    std::size_t n;
    {
      std::lock_guard lk(h_->mu);
      n = h_->receivers;
      if (n == 0) return std::unexpected(SendError{});
      Slot<T>& slot = h_->ring[h_->tail % h_->capacity];
      slot.value = std::move(value);
      slot.unread = n;
      ++h_->tail;
      h_->sent.store(h_->tail, std::memory_order_release);
    }
    h_->notify.notify_all();
    return n;
  }

  // A new receiver that sees events sent from now on.
  [[nodiscard]] Receiver<T> subscribe() const;

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lk(h_->mu);
    return h_->receivers;
  }

 private:
  Handle h_;
};

template <class T>
class Receiver {
  using S = State<T>;
  using Handle = detail::Counted<S, &S::receivers_gone, &S::receivers>;

 public:
  Receiver() : h_(S::lone(0, 1)) {}
  Receiver(std::shared_ptr<S> s, std::uint64_t next) : h_(std::move(s)), next_(next) {}
  // A copy takes every event the original has yet to take.
  Receiver(const Receiver& o) : h_(o.h_), next_(o.next_) {
    std::lock_guard lk(h_->mu);
    h_->count_unread(next_, +1);
  }
  Receiver(Receiver&& o) noexcept : h_(std::move(o.h_)), next_(o.next_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(h_, o.h_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~Receiver() {
    if (!h_) return;  // moved from
    std::lock_guard lk(h_->mu);
    h_->count_unread(next_, -1);
  }

  // The next event, or Lagged / Closed as described above.
  [[nodiscard]] boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      auto seen = h_->notify.epoch();
      auto r = try_recv();
      if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
      co_await detail::wait_or_unwind(h_->notify, seen);
    }
  }

  // As recv, ending at `deadline` (steady clock) with Elapsed when nothing came by then.
  [[nodiscard]] boost::asio::awaitable<std::expected<T, RecvError>> recv_until(
      std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto seen = h_->notify.epoch();
      auto r = try_recv();
      if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
      const bool woken = co_await detail::wait_until_or_unwind(h_->notify, seen, deadline);
      if (!woken) co_return std::unexpected(RecvError{RecvError::Kind::Elapsed});
    }
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<T, RecvError>> recv_for(
      std::chrono::steady_clock::duration d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }

  // As recv, and also ending with Empty when `stop()` holds while nothing is pending. `stop` is
  // asked before each wait; whoever makes it hold calls the channel's waker (below) afterwards,
  // which ends a wait already begun. One wait, no race of two: nothing unwinds when it ends.
  template <class Stop>
  [[nodiscard]] boost::asio::awaitable<std::expected<T, RecvError>> recv_unless(Stop stop) {
    for (;;) {
      auto seen = h_->notify.epoch();
      auto r = try_recv();
      if (r || r.error().kind != RecvError::Kind::Empty || stop()) co_return r;
      co_await detail::wait_or_unwind(h_->notify, seen);
    }
  }

  // Wakes every waiting receive of this channel as a send does (a recv waits on, finding nothing;
  // a recv_unless asks its `stop` again). Callable from any thread; does nothing once the channel
  // is gone.
  [[nodiscard]] std::function<void()> waker() const {
    return [s = std::weak_ptr<S>(h_.ptr())] {
      if (auto p = s.lock()) p->notify.notify_all();
    };
  }

  // As recv, without waiting: Empty when nothing is pending.
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    if (h_->sent.load(std::memory_order_acquire) == next_ &&
        h_->senders_left.load(std::memory_order_acquire)) {
      return std::unexpected(RecvError{RecvError::Kind::Empty});
    }
    std::lock_guard lk(h_->mu);
    auto& s = *h_.ptr();
    const std::uint64_t oldest = s.oldest();
    if (next_ < oldest) {
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    if (next_ < s.tail) {
      Slot<T>& slot = s.ring[next_ % s.capacity];
      ++next_;
      // The last receiver to take an event takes it out of the channel.
      if (--slot.unread == 0) {
        T v = std::move(*slot.value);
        slot.value.reset();
        return v;
      }
      return *slot.value;
    }
    if (s.senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed});
    return std::unexpected(RecvError{RecvError::Kind::Empty});
  }

  // A further receiver starting at the newest position.
  [[nodiscard]] Receiver resubscribe() const {
    std::lock_guard lk(h_->mu);
    ++h_->receivers;
    return Receiver(h_.ptr(), h_->tail);
  }

 private:
  Handle h_;
  std::uint64_t next_ = 0;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lk(h_->mu);
  ++h_->receivers;
  return Receiver<T>(h_.ptr(), h_->tail);
}

// A channel keeping the last `capacity` events (capacity >= 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<State<T>>(capacity == 0 ? 1 : capacity);
  s->senders = 1;
  s->receivers = 1;
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace broadcast

// ---------------------------------------------------------------------------------------------
namespace watch {

template <class T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  Notify notify;
  static void senders_gone(State& s) { s.notify.notify_all(); }
  static void receivers_gone(State&) {}
  // The channel of a default-constructed handle.
  static std::shared_ptr<State> lone(std::size_t senders, std::size_t receivers) {
    auto s = std::make_shared<State>(T{});
    s->senders = senders;
    s->receivers = receivers;
    return s;
  }
};

template <class T>
class Receiver {
  using S = State<T>;
  using Handle = detail::Counted<S, &S::receivers_gone, &S::receivers>;

 public:
  Receiver() : h_(S::lone(0, 1)) {}
  Receiver(std::shared_ptr<S> s, std::uint64_t seen) : h_(std::move(s)), seen_(seen) {}
  Receiver(const Receiver&) = default;
  Receiver& operator=(const Receiver&) = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // A copy of the current value (does not mark it seen).
  [[nodiscard]] T borrow() const {
    std::lock_guard lk(h_->mu);
    return h_->value;
  }
  // A copy of the current value, marked seen.
  [[nodiscard]] T borrow_and_update() {
    std::lock_guard lk(h_->mu);
    seen_ = h_->version;
    return h_->value;
  }
  [[nodiscard]] bool has_changed() const {
    std::lock_guard lk(h_->mu);
    return h_->version != seen_;
  }
  // Waits until a value newer than the last one seen is sent, and marks it seen; Closed when every
  // sender is gone and no unseen value is left.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Closed>> changed() {
    for (;;) {
      auto seen = h_->notify.epoch();
      {
        std::lock_guard lk(h_->mu);
        if (h_->version != seen_) {
          seen_ = h_->version;
          co_return std::expected<void, Closed>{};
        }
        if (h_->senders == 0) co_return std::unexpected(Closed{});
      }
      co_await detail::wait_or_unwind(h_->notify, seen);
    }
  }

 private:
  Handle h_;
  std::uint64_t seen_ = 0;
};

template <class T>
class Sender {
  using S = State<T>;
  using Handle = detail::Counted<S, &S::senders_gone, &S::senders>;

 public:
  Sender() : h_(S::lone(1, 0)) {}
  explicit Sender(std::shared_ptr<S> s) : h_(std::move(s)) {}

  // Replaces the value and wakes the receivers (the value is kept even with no receiver).
  void send(T v) const {
    {
      std::lock_guard lk(h_->mu);
      h_->value = std::move(v);
      ++h_->version;
    }
    h_->notify.notify_all();
  }
  // Changes the value in place; receivers are woken only if `f` returns true.
  template <class F>
  bool send_if_modified(F&& f) const {
    bool changed;
    {
      std::lock_guard lk(h_->mu);
      changed = f(h_->value);
      if (changed) ++h_->version;
    }
    if (changed) h_->notify.notify_all();
    return changed;
  }
  [[nodiscard]] T borrow() const {
    std::lock_guard lk(h_->mu);
    return h_->value;
  }
  [[nodiscard]] Receiver<T> subscribe() const {
    std::lock_guard lk(h_->mu);
    ++h_->receivers;
    return Receiver<T>(h_.ptr(), h_->version);
  }
  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lk(h_->mu);
    return h_->receivers;
  }

 private:
  Handle h_;
};

// Receivers start having seen the initial value.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<State<T>>(std::move(initial));
  s->senders = 1;
  s->receivers = 1;
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace watch

// ---------------------------------------------------------------------------------------------
namespace mpsc {

enum class TrySendError { Full, Closed };

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::size_t capacity;
  std::deque<T> queue;
  bool closed = false;  // the receiver closed the channel or is gone
  // Values the channel has taken since it was made, so a reader can tell how many came before a
  // given moment in queue order.
  std::uint64_t accepted = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  Notify readable;  // a value arrived or the senders are gone
  Notify writable;  // room appeared or the receiver is gone
  static void senders_gone(State& s) { s.readable.notify_all(); }
  static void receivers_gone(State& s) {
    {
      std::lock_guard lk(s.mu);
      s.closed = true;
    }
    s.writable.notify_all();
  }
  // The channel of a default-constructed handle.
  static std::shared_ptr<State> lone(std::size_t senders, std::size_t receivers) {
    auto s = std::make_shared<State>(1);
    s->senders = senders;
    s->receivers = receivers;
    s->closed = receivers == 0;
    return s;
  }
};

template <class T>
class Sender {
  using S = State<T>;
  using Handle = detail::Counted<S, &S::senders_gone, &S::senders>;

 public:
  Sender() : h_(S::lone(1, 0)) {}
  explicit Sender(std::shared_ptr<S> s) : h_(std::move(s)) {}

  // Queues `v` without waiting; Full or Closed otherwise (the value is then dropped).
  std::expected<void, TrySendError> try_send(T v) const {
    {
      std::lock_guard lk(h_->mu);
      if (h_->closed) return std::unexpected(TrySendError::Closed);
      if (h_->queue.size() >= h_->capacity) return std::unexpected(TrySendError::Full);
      h_->queue.push_back(std::move(v));
      ++h_->accepted;
    }
    h_->readable.notify_all();
    return {};
  }

  // Queues `v`, waiting for room; Closed if the receiver is gone or closed the channel.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Closed>> send(T v) const {
    for (;;) {
      auto seen = h_->writable.epoch();
      {
        std::lock_guard lk(h_->mu);
        if (h_->closed) co_return std::unexpected(Closed{});
        if (h_->queue.size() < h_->capacity) {
          h_->queue.push_back(std::move(v));
          ++h_->accepted;
          break;
        }
      }
      co_await detail::wait_or_unwind(h_->writable, seen);
    }
    h_->readable.notify_all();
    co_return std::expected<void, Closed>{};
  }

  // As `send`, waiting for room until `deadline` (steady clock) at most: Full when there was no
  // room by then (the value is dropped), Closed as `send`. One wait with a deadline, not a send
  // raced against a timer; a queue with room takes the value even when the deadline has passed.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, TrySendError>> send_until(
      T v, std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      auto seen = h_->writable.epoch();
      {
        std::lock_guard lk(h_->mu);
        if (h_->closed) co_return std::unexpected(TrySendError::Closed);
        if (h_->queue.size() < h_->capacity) {
          h_->queue.push_back(std::move(v));
          ++h_->accepted;
          break;
        }
      }
      const bool woken = co_await detail::wait_until_or_unwind(h_->writable, seen, deadline);
      if (!woken) co_return try_send(std::move(v));
    }
    h_->readable.notify_all();
    co_return std::expected<void, TrySendError>{};
  }

  [[nodiscard]] bool is_closed() const {
    std::lock_guard lk(h_->mu);
    return h_->closed;
  }

  // How many values the channel has taken so far from every sender: the values queued before
  // this call are the first that many the receiver takes.
  [[nodiscard]] std::uint64_t accepted() const {
    std::lock_guard lk(h_->mu);
    return h_->accepted;
  }

 private:
  Handle h_;
};

template <class T>
class Receiver {
  using S = State<T>;
  using Handle = detail::Counted<S, &S::receivers_gone, &S::receivers>;

 public:
  Receiver() : h_(S::lone(0, 1)) {}
  explicit Receiver(std::shared_ptr<S> s) : h_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // The next value; nullopt once the channel is closed (or every sender is gone) and drained.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto seen = h_->readable.epoch();
      bool done = false;
      auto v = take(done);
      if (v || done) co_return v;
      co_await detail::wait_or_unwind(h_->readable, seen);
    }
  }

  // As recv, ending at `deadline` (steady clock): the value, Elapsed when nothing came by then,
  // or Closed once the channel is closed (or every sender is gone) and drained.
  [[nodiscard]] boost::asio::awaitable<std::expected<T, TimedRecvError>> recv_until(
      std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto seen = h_->readable.epoch();
      bool done = false;
      auto v = take(done);
      if (v) co_return std::move(*v);
      if (done) co_return std::unexpected(TimedRecvError::Closed);
      const bool woken = co_await detail::wait_until_or_unwind(h_->readable, seen, deadline);
      if (!woken) co_return std::unexpected(TimedRecvError::Elapsed);
    }
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<T, TimedRecvError>> recv_for(
      std::chrono::steady_clock::duration d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }

  [[nodiscard]] std::optional<T> try_recv() {
    bool done = false;
    return take(done);
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    {
      std::lock_guard lk(h_->mu);
      h_->closed = true;
    }
    h_->writable.notify_all();
    h_->readable.notify_all();
  }

 private:
  std::optional<T> take(bool& done) {
    std::optional<T> v;
    {
      std::lock_guard lk(h_->mu);
      if (!h_->queue.empty()) {
        v.emplace(std::move(h_->queue.front()));
        h_->queue.pop_front();
      } else {
        done = h_->closed || h_->senders == 0;
        return v;
      }
    }
    h_->writable.notify_all();
    return v;
  }

  Handle h_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<State<T>>(capacity == 0 ? 1 : capacity);
  s->senders = 1;
  s->receivers = 1;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace mpsc

// ---------------------------------------------------------------------------------------------
namespace oneshot {

template <class T>
struct State {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  Notify notify;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  ~Sender() { drop(); }

  // Delivers the value; false if the receiver is gone. A sender sends once.
  bool send(T v) {
    if (!s_) return false;
    auto s = std::move(s_);
    bool ok;
    {
      std::lock_guard lk(s->mu);
      ok = s->receiver_alive;
      if (ok) s->value.emplace(std::move(v));
      s->sender_alive = false;
    }
    s->notify.notify_all();
    return ok;
  }

 private:
  void drop() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->sender_alive = false;
    }
    s_->notify.notify_all();
    s_.reset();
  }
  std::shared_ptr<State<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->receiver_alive = false;
  }

  // The value, or Closed if the sender went away without sending.
  [[nodiscard]] boost::asio::awaitable<std::expected<T, Closed>> recv() {
    for (;;) {
      auto seen = s_->notify.epoch();
      if (auto r = take(); r || !r.error()) {
        if (r) co_return std::move(*r);
        co_return std::unexpected(Closed{});
      }
      co_await detail::wait_or_unwind(s_->notify, seen);
    }
  }

  // As recv, ending at `deadline` (steady clock) with Elapsed when the value did not come by
  // then.
  [[nodiscard]] boost::asio::awaitable<std::expected<T, TimedRecvError>> recv_until(
      std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto seen = s_->notify.epoch();
      if (auto r = take(); r || !r.error()) {
        if (r) co_return std::move(*r);
        co_return std::unexpected(TimedRecvError::Closed);
      }
      const bool woken = co_await detail::wait_until_or_unwind(s_->notify, seen, deadline);
      if (!woken) co_return std::unexpected(TimedRecvError::Elapsed);
    }
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<T, TimedRecvError>> recv_for(
      std::chrono::steady_clock::duration d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }

 private:
  // The value; or no value with `true` while the sender may still send, `false` once it is gone.
  std::expected<T, bool> take() {
    std::lock_guard lk(s_->mu);
    if (s_->value) {
      T v = std::move(*s_->value);
      s_->value.reset();
      return v;
    }
    return std::unexpected(s_->sender_alive);
  }

  std::shared_ptr<State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace oneshot

}  // namespace foundation::runtime
