#include "broker-core/src/orders/send.h"

namespace broker_core::orders {

using foundation::net::HttpError;

bool mutation_request_never_sent(const HttpError& error) {
  return error.kind == HttpError::Kind::InvalidRequest || error.kind == HttpError::Kind::Connect ||
         error.kind == HttpError::Kind::Tls;
}

}  // namespace broker_core::orders
