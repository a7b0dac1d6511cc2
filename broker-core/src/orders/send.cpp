#include "broker-core/src/orders/send.h"

#include <utility>

namespace broker_core::orders {

namespace net = foundation::net;

bool mutation_request_never_sent(const net::HttpError& error) {
  return error.not_sent;
}

foundation::runtime::Task<std::expected<net::HttpResponse, MutationSendFailure>> send_mutation_once(
    net::HttpClient client, net::HttpRequest request) {
  request.fresh_connection = false;
  request.send_at_most_once = true;
  auto response = co_await client.send(std::move(request));
  if (response) co_return std::move(*response);
  const MutationState state = mutation_request_never_sent(response.error())
                                  ? MutationState::Refused
                                  : MutationState::Unknown;
  co_return std::unexpected(MutationSendFailure{std::move(response.error()), state});
}

}  // namespace broker_core::orders
