// broker_core::runtime feed wait: what a connected, session-bound feed waits for between frames.
//
// A feed that signs in with a session and asks for reconciliations (an order feed) waits, while
// connected, for the first of: its session moved since the connect, one of its timers came due
// (a heartbeat, a reconcile interval), a result of the work it asked for came, or its socket's
// next item. `FeedWait` is that wait, for the feed's `receive` port of the supervisor
// (feed_supervisor.h) to await: one `select_first` over them all, in which a result or a socket
// item taken by a losing branch is kept and yielded by the next call, first the socket item, then
// the result, without waiting.
//
// The feed names what it waits for in its own `Frame`, a variant with, in this order: the tag of
// a session change, one tag per timer (each default-constructible and distinct), the result slot
// `std::optional<Result>` (none: the result channel closed) and the socket's item.
//
// Thread safety: one connection's task calls `next` and `clear`, one at a time.
#pragma once

#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/notify.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/select.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace broker_core::runtime {

template <class Frame>
class FeedWait {
  static constexpr std::size_t kSize = std::variant_size_v<Frame>;
  static_assert(kSize >= 3, "a feed waits at least for its session, a result and its socket");

 public:
  static constexpr std::size_t kTimers = kSize - 3;
  static constexpr std::size_t kResultIndex = kSize - 2;
  static constexpr std::size_t kItemIndex = kSize - 1;
  using ResultSlot = std::variant_alternative_t<kResultIndex, Frame>;
  using Result = typename ResultSlot::value_type;
  using Item = std::variant_alternative_t<kItemIndex, Frame>;
  using Deadlines = std::array<foundation::runtime::TimePoint, kTimers>;

  // Drops what the waits of an earlier connection kept.
  void clear() {
    pending_item_.reset();
    pending_result_.reset();
  }

  // The next thing the connection waited for. `session` moved past `seen` ends the wait with the
  // session tag; timer i (its tag is alternative 1 + i) ends it at `deadlines[i]` on `clock`;
  // `receive` is a callable yielding the Task of the socket's next item. `session`, `clock` and
  // `results` must outlive the returned task.
  template <class Receive>
  foundation::runtime::Task<Frame> next(foundation::runtime::Notify& session, std::uint64_t seen,
                                        const foundation::runtime::MonotonicClock& clock,
                                        Deadlines deadlines,
                                        foundation::runtime::mpsc::Receiver<Result>& results,
                                        Receive receive) {
    if (pending_item_) {
      Frame f(std::in_place_index<kItemIndex>, std::move(*pending_item_));
      pending_item_.reset();
      co_return f;
    }
    if (pending_result_) {
      Frame f(std::in_place_index<kResultIndex>, std::move(*pending_result_));
      pending_result_.reset();
      co_return f;
    }
    auto waiting = wait_all(std::make_index_sequence<kTimers>(), session, seen, clock, deadlines,
                            results, std::move(receive));
    co_return co_await std::move(waiting);
  }

 private:
  template <std::size_t... I, class Receive>
  foundation::runtime::Task<Frame> wait_all(
      std::index_sequence<I...>, foundation::runtime::Notify& session, std::uint64_t seen,
      const foundation::runtime::MonotonicClock& clock, Deadlines deadlines,
      foundation::runtime::mpsc::Receiver<Result>& results, Receive receive) {
    namespace rt = foundation::runtime;
    auto changed = [&session, seen](rt::Selection<Frame>& s) -> rt::Task<void> {
      (void)co_await session.wait(seen);
      s.finish(Frame(std::in_place_index<0>));
    };
    auto result = rt::item_branch<kResultIndex, Frame>(pending_result_,
                                                       [&results] { return results.recv(); });
    auto item = rt::item_branch<kItemIndex, Frame>(pending_item_, std::move(receive));
    auto waiting = rt::select_first<Frame>(std::move(changed), timer<I>(clock, deadlines[I])...,
                                           std::move(result), std::move(item));
    co_return co_await std::move(waiting);
  }

  template <std::size_t I>
  static auto timer(const foundation::runtime::MonotonicClock& clock,
                    foundation::runtime::TimePoint deadline) {
    namespace rt = foundation::runtime;
    return [&clock, deadline](rt::Selection<Frame>& s) -> rt::Task<void> {
      co_await clock.sleep_until(deadline);
      s.finish(Frame(std::in_place_index<1 + I>));
    };
  }

  foundation::runtime::Pending<ResultSlot> pending_result_;
  foundation::runtime::Pending<Item> pending_item_;
};

}  // namespace broker_core::runtime
