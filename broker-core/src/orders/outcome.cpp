/*
 * Gives each mutation state its outward text; Refused reads "rejected", and a value outside the
 * enum reads "unknown".
 */
#include "broker-core/src/orders/outcome.h"

namespace broker_core::orders {

std::string_view mutation_state_text(MutationState state) {
  switch (state) {
    case MutationState::Acknowledged:
      return "acknowledged";
    case MutationState::Refused:
      return "rejected";
    case MutationState::Unknown:
      return "unknown";
  }
  return "unknown";
}

}  // namespace broker_core::orders
