/*
 * Creates the shared automation record and invalidates its session under one lock, so holders of
 * `mu` see no half-made change.
 */
#include "app/src/automation_session.h"

namespace app {

std::shared_ptr<Automation> new_automation_state() {
  return std::make_shared<Automation>();
}

void invalidate_automation_session(Automation& automation) {
  std::lock_guard lk(automation.mu);
  automation.restarting = true;
  automation.armed = false;
  automation.session_account.reset();
  ++automation.generation;
}

}  // namespace app
