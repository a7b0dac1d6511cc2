/*
 * Creates, disarms and resets the shared automation record. Dropping `session` is what disarms,
 * and it takes the fired keys, confirmations, trailing stops and baseline with it. Only
 * `invalidate_automation_session` takes the lock; the others work on what they are given.
 */
#include "app/src/automation/state.h"

#include <string>

#include "foundation/src/log/log.h"

namespace app::automation {

std::shared_ptr<Automation> new_automation_state() {
  return std::make_shared<Automation>();
}

void set_not_ready(AutomationState& state, std::string_view reason) {
  state.ready = false;
  state.reason.assign(reason);
  if (state.session) state.session->confirmations.clear();
}

void disarm(AutomationState& state, std::string_view why, bool tell) {
  // The notice is set before the check for a session, so it changes even when nothing was armed.
  if (tell && !why.empty()) state.notice.assign(why);
  if (!state.session) return;
  state.session.reset();
  foundation::log::warn(kAutomationLogTarget, "Automation disarmed",
                        {foundation::log::text("operation", "automation_disarm"),
                         foundation::log::text("reason", std::string(why))});
}

void invalidate_automation_session(Automation& automation) {
  std::lock_guard lk(automation.mu);
  automation.state.restarting = true;
  disarm(automation.state, kDisarmedForRestart, false);
  automation.state.ready = false;
  ++automation.state.revision;
}

void remember_key_clear_entries(ArmedSession& session, std::string_view key) {
  // Emplacing a key already present changes nothing, but the confirmations are emptied all the
  // same.
  session.fired.emplace(key);
  session.confirmations.clear();
}

std::unordered_map<std::string, Quantities> arming_baseline(
    std::span<const model::Position> positions) {
  std::unordered_map<std::string, Quantities> baseline;
  for (const auto& p : positions) {
    // A closed position, such as 50 bought and 50 sold, nets to 0 and gets no entry.
    if (p.net_qty == 0 || !model::is_derivative_segment(p.exchange_segment)) continue;
    baseline.insert_or_assign(model::position_key(p), Quantities{p.net_qty, p.buy_qty, p.sell_qty});
  }
  return baseline;
}

}  // namespace app::automation
