// broker_core::runtime: stopping a started back end. Stopping is cooperative: the back end's
// cancellation token is cancelled and its worker task is awaited until it ends by itself; the
// worker is never aborted and there is no time limit.
//
// Thread safety: the token may already have been cancelled by anyone, from any thread.
#pragma once

#include "foundation/src/runtime/runtime.h"

#include <concepts>
#include <optional>
#include <utility>

namespace broker_core::runtime {

// Cancels `token`, then, when there is a worker, waits until it has finished. Its outcome (a
// normal end, a failure inside it, its cancellation) is discarded. Never fails. If the awaiting
// task is itself cancelled, the wait ends there and the worker keeps running.
[[nodiscard]] foundation::runtime::Task<void> stop_background_task(
    foundation::runtime::CancellationToken token,
    std::optional<foundation::runtime::JoinHandle<void>> worker);

// What a started back end hands over: its cancellation token `token`, the optional join handle
// `worker` of its supervisor task, and whatever else it shares (router, event senders, ...).
template <class R>
concept StoppableRuntime = std::movable<R> && requires(R& r) {
  { r.token } -> std::convertible_to<foundation::runtime::CancellationToken>;
  { r.worker } -> std::convertible_to<std::optional<foundation::runtime::JoinHandle<void>>>;
};

// Stops `runtime` as above, then releases the rest of it before completing. The runtime is
// consumed.
template <StoppableRuntime R>
[[nodiscard]] foundation::runtime::Task<void> stop_background_task(R runtime) {
  co_await stop_background_task(runtime.token, std::move(runtime.worker));
  [[maybe_unused]] R released = std::move(runtime);
}

}  // namespace broker_core::runtime
