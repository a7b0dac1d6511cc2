#include "dhan-backend/src/execution/batch_reply.h"

namespace dhan_backend::execution {

nlohmann::json dhan_batch_outcome_json(const BatchOutcome& outcome) {
  // Broker core writes the reply as a record in its declared member order; a dynamic object
  // holds the same members in ascending order.
  return nlohmann::json(broker_core::orders::batch_outcome_json(outcome));
}

}  // namespace dhan_backend::execution
