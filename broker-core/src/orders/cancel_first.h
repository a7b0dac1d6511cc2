// broker_core::orders cancel first: cancelling every working order of the account and waiting
// until each cancellation is final, before a batch that asked for it sends its exits.
//
// A stop-loss whose cancel the broker acknowledged can still fill until the cancellation takes
// effect; an exit sent in that moment exits a second time. So the sweep cancels every working
// order (each cancel an order mutation of its own, sent once), then waits until every cancelled
// order is final (complete, rejected or cancelled) on the back end's order stream or in a read of
// its order book, for at most kCancelConfirmLimit. Only a sweep that ends Confirmed lets the
// batch go on; its exits are then checked against the orders still working after the sweep.
// Any cancellation refused or of unknown outcome (that order may still work), or one not final
// in time, ends the sweep without confirmation: the batch places nothing and answers its back
// end's own text.
//
// A back end takes part through a `CancelSweepPort`: its own cancel of every working order, its
// own look at whether orders are final, and its own wait for the next order report.
//
// Thread safety: one sweep is one task's; the port's functions are called from it one at a time.
#pragma once

#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace broker_core::orders {

// How long the cancellations have to become final.
inline constexpr std::chrono::seconds kCancelConfirmLimit{5};

// What the cancellations of the working orders came to.
struct CancelRound {
  std::vector<std::string> acknowledged;  // the orders whose cancellation the broker took
  std::size_t failed = 0;                 // refused or of unknown outcome: they may still work
};

// What a wait for the next order report came to.
enum class CancelWait {
  Report,      // something may have changed: look again
  Deadline,    // the deadline passed
  StreamLost,  // the order stream the wait reads is gone
  Stopped,     // the back end stops or its session changed
};

// How a sweep ended.
enum class CancelSweepEnd {
  Confirmed,     // every cancelled order is final
  CancelFailed,  // a cancellation was refused or its outcome is unknown
  NotFinal,      // not every cancelled order was final in time
  StreamLost,    // the order stream went away while waiting
  Stopped,       // the back end stops or its session changed while waiting
};

template <class Error>
struct CancelSweepPort {
  // Cancels every working order of the account, once each. Its error (the order book could not
  // be read, a login gate) ends the sweep as it is.
  std::function<foundation::runtime::Task<std::expected<CancelRound, Error>>()> cancel_working;
  // Whether every one of the orders is final now. Its error ends the sweep as it is.
  std::function<foundation::runtime::Task<std::expected<bool, Error>>(
      const std::vector<std::string>& order_ids)>
      all_final;
  // Waits for the next order report, until `deadline` at most.
  std::function<foundation::runtime::Task<CancelWait>(foundation::runtime::TimePoint deadline)>
      wait;
  std::shared_ptr<const foundation::runtime::MonotonicClock> clock =
      foundation::runtime::steady_monotonic_clock();
  foundation::runtime::Duration limit = kCancelConfirmLimit;
};

// The sweep (see the top). Errors: those of the port's cancel_working and all_final, unchanged.
template <class Error>
[[nodiscard]] foundation::runtime::Task<std::expected<CancelSweepEnd, Error>>
cancel_working_orders_first(CancelSweepPort<Error> port) {
  auto round = co_await port.cancel_working();
  if (!round) co_return std::unexpected(std::move(round.error()));
  // An order left working could fire after the exits.
  if (round->failed > 0) co_return CancelSweepEnd::CancelFailed;
  const foundation::runtime::TimePoint deadline = port.clock->now() + port.limit;
  for (;;) {
    auto final = co_await port.all_final(round->acknowledged);
    if (!final) co_return std::unexpected(std::move(final.error()));
    if (*final) co_return CancelSweepEnd::Confirmed;
    switch (co_await port.wait(deadline)) {
      case CancelWait::Report:
        break;
      case CancelWait::Deadline:
        co_return CancelSweepEnd::NotFinal;
      case CancelWait::StreamLost:
        co_return CancelSweepEnd::StreamLost;
      case CancelWait::Stopped:
        co_return CancelSweepEnd::Stopped;
    }
  }
}

}  // namespace broker_core::orders
