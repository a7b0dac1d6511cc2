// broker_core::orders send: the one way every back end sends an order mutation (a place, a
// modify or a cancel) to its broker, and how a send that got no answer reads.
//
// A mutation is sent once: on a kept-alive connection of the back end's HTTP client pool (no
// connect on the order's path), marked `send_at_most_once`, so the HTTP library never writes it
// a second time, not even when a pooled connection turns out dead under it; and never retried
// here. A send that failed before one byte of the request was written (the connection, its TLS
// handshake or the request itself refused before sending) placed nothing: the mutation is
// refused. Any other failure may have reached the broker: its outcome is unknown. An answer, any
// status, is the back end's to read with its broker's rules (a 5xx or a reply it cannot read is
// an unknown outcome there too).
//
// Where a mutation runs (`MutationTasks`): in a task of the back end's task group, so that it runs
// to its end and records its outcome whatever happens to the caller (a request that went away, a
// batch that was aborted). Once the back end is asked to stop, a mutation still waiting for its
// answer waits at most the stop grace (a little less than the back end's stop deadline), then
// reads as unknown, so its outcome is recorded and logged before the stop aborts what is left.
//
// Thread safety: coroutines owning their arguments and a pure function; any number may run at
// once on any threads.
#pragma once

#include "broker-core/src/orders/outcome.h"
#include "broker-core/src/runtime/backend.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/task_group.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace broker_core::orders {

// True when the HTTP client's failure proves that the request never left this process: not one
// byte of it was written. Such a mutation is refused; any other failure may have reached the
// broker (unknown).
[[nodiscard]] bool mutation_request_never_sent(const foundation::net::HttpError& error);

// A send that got no answer: the HTTP client's error, and Refused (nothing was written) or
// Unknown (the broker may have the request).
struct MutationSendFailure {
  foundation::net::HttpError error;
  MutationState state = MutationState::Unknown;
};

// Sends `request` once (see the top) and yields the answer or the failure. A plain coroutine that
// owns what it is given: the caller runs it in a task of its own (the back end's), so that a
// mutation once handed to it runs to its end and its outcome is known whatever happens to the
// caller.
[[nodiscard]] foundation::runtime::Task<
    std::expected<foundation::net::HttpResponse, MutationSendFailure>>
send_mutation_once(foundation::net::HttpClient client, foundation::net::HttpRequest request);

// Where a back end runs its order mutations: its task group, its cancellation token, and how
// long a mutation on the wire may still wait for its answer once the token is cancelled. The
// default is a group of its own that nobody stops (a client used outside a started back end).
// Not an aggregate: GCC 12 copies an aggregate coroutine argument bit by bit, and this one is
// handed to coroutines by value (its clock's shared owner would be released once too often).
struct MutationTasks {
  MutationTasks() = default;
  MutationTasks(foundation::runtime::TaskGroup group, foundation::runtime::CancellationToken token,
                foundation::runtime::Duration grace)
      : tasks(std::move(group)), stop(std::move(token)), stop_grace(grace) {}

  foundation::runtime::TaskGroup tasks;
  foundation::runtime::CancellationToken stop;
  foundation::runtime::Duration stop_grace =
      runtime::mutation_stop_grace(runtime::kDefaultStopDeadline);
  // The clock the grace runs on.
  std::shared_ptr<const foundation::runtime::MonotonicClock> clock =
      foundation::runtime::steady_monotonic_clock();
};

// The HttpError message of a mutation whose answer had not come when the stop grace ran out.
inline constexpr std::string_view kNoAnswerBeforeStop = "no answer before the back end stopped";

// As above, bounded by the stop: once `where.stop` is cancelled, waits at most `where.stop_grace`
// more for the answer, then fails Unknown (HttpError Timeout, kNoAnswerBeforeStop). An answer that
// came anyway is kept.
[[nodiscard]] foundation::runtime::Task<
    std::expected<foundation::net::HttpResponse, MutationSendFailure>>
send_mutation_once(foundation::net::HttpClient client, foundation::net::HttpRequest request,
                   MutationTasks where);

// Runs `mutation` (the send and whatever records its outcome) as the task `name` of
// `where.tasks` and awaits it. The mutation goes on when the caller goes away. Nothing: it did not
// run (the group is closed, the back end is stopping; nothing was sent) or it was aborted by the
// stop deadline.
template <class T>
[[nodiscard]] foundation::runtime::Task<std::optional<T>> run_mutation_task(
    MutationTasks where, std::string name, foundation::runtime::Task<T> mutation) {
  auto ex = co_await foundation::runtime::asio::this_coro::executor;
  auto task = where.tasks.spawn(ex, std::move(name), std::move(mutation));
  if (!task) co_return std::nullopt;
  auto joined = co_await task->join();
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

}  // namespace broker_core::orders
