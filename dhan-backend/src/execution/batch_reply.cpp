/*
 * Hands the batch outcome to broker core, which writes the sorted JSON.
 */
#include "dhan-backend/src/execution/batch_reply.h"

namespace dhan_backend::execution {

nlohmann::json dhan_batch_outcome_json(const BatchOutcome& outcome) {
  return broker_core::orders::batch_outcome_sorted_json(outcome);
}

}  // namespace dhan_backend::execution
