/*
 * Sends an order mutation once and sorts a failed send into Refused or Unknown. The plain overload
 * does the sending; the overload taking `MutationTasks` races it against a timer that starts at
 * the stop signal.
 */
#include "broker-core/src/orders/send.h"

#include <utility>

namespace broker_core::orders {

namespace net = foundation::net;

bool mutation_request_never_sent(const net::HttpError& error) {
  return error.not_sent;
}

foundation::runtime::Task<std::expected<net::HttpResponse, MutationSendFailure>> send_mutation_once(
    net::HttpClient client, net::HttpRequest request) {
  // Both flags are set here, over whatever the caller put in the request.
  request.fresh_connection = false;
  request.send_at_most_once = true;
  auto response = co_await client.send(std::move(request));
  if (response) co_return std::move(*response);
  // Read the state before the next statement moves the error away.
  const MutationState state = mutation_request_never_sent(response.error())
                                  ? MutationState::Refused
                                  : MutationState::Unknown;
  co_return std::unexpected(MutationSendFailure{std::move(response.error()), state});
}

namespace {

foundation::runtime::Task<void> stop_then_grace(
    foundation::runtime::CancellationToken stop, foundation::runtime::Duration grace,
    std::shared_ptr<const foundation::runtime::MonotonicClock> clock) {
  // Until the stop is signalled this never finishes, so only the send can win the race; the grace
  // counts from the cancellation.
  co_await stop.cancelled();
  co_await clock->sleep_until(clock->now() + grace);
}

}  // namespace

foundation::runtime::Task<std::expected<net::HttpResponse, MutationSendFailure>> send_mutation_once(
    net::HttpClient client, net::HttpRequest request, MutationTasks where) {
  auto raced = co_await foundation::runtime::race(
      send_mutation_once(std::move(client), std::move(request)),
      stop_then_grace(where.stop, where.stop_grace, where.clock));
  MutationState state = MutationState::Unknown;
  if (raced.index() == 0) {
    auto sent = std::move(std::get<0>(raced));
    // A send cut off by the grace ends with the client's cancellation as its value.
    const bool cut = !sent && sent.error().error.kind == net::HttpError::Kind::Cancelled &&
                     where.stop.is_cancelled();
    // An answer or an ordinary failure goes back unchanged, even after the stop.
    if (!cut) co_return sent;
    state = sent.error().state;  // refused when nothing had been written yet
  }
  net::HttpError error;
  error.kind = net::HttpError::Kind::Timeout;
  error.message = std::string(kNoAnswerBeforeStop);
  // Keeps the flag in step with the state, so mutation_request_never_sent agrees with it.
  error.not_sent = state == MutationState::Refused;
  co_return std::unexpected(MutationSendFailure{std::move(error), state});
}

}  // namespace broker_core::orders
