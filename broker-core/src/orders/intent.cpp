/*
 * Supplies the default texts that OrderIntent's validity and variety start with.
 */
#include "broker-core/src/orders/intent.h"

namespace broker_core::orders {

std::string default_validity() {
  return "DAY";
}
std::string default_variety() {
  return "regular";
}

}  // namespace broker_core::orders
