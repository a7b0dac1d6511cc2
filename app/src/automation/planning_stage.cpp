#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include "app/src/automation/commands.h"
#include "app/src/automation/evaluator/evaluator.h"
#include "app/src/automation/local_api.h"
#include "app/src/automation/runtime_pass.h"
#include "app/src/automation/store.h"
#include "app/src/automation/straddle/cycle.h"
#include "app/src/automation/submission.h"
#include "foundation/src/log/log.h"

namespace app::automation {

namespace rt = foundation::runtime;

namespace {

bool is_exit_effect(const Effect& effect) {
  return std::holds_alternative<Effect::ExitMain>(effect.value) ||
         std::holds_alternative<Effect::ExitHedges>(effect.value) ||
         std::holds_alternative<Effect::TrimHedges>(effect.value);
}

bool is_account_level_key(std::string_view key) {
  return key == "accountSL" || key == "accountTarget" || key == "atmStraddleSL" ||
         key == "atmStraddleTarget";
}

// Whether the plan may go out without a fresh price for each of its orders: the exit of a cycle
// that must leave whatever the prices, and the trimming of hedges.
bool exempt_from_fresh_prices(const Plan& plan, const Cycles& cycles) {
  if (std::holds_alternative<Effect::TrimHedges>(plan.effect.value)) return true;
  auto cycle = cycles.active.find(plan.key);
  return cycle != cycles.active.end() && cycle->second.force_exit;
}

bool all_prices_fresh(const Plan& plan, const PriceState& prices, const rt::MonotonicClock& clock) {
  auto fresh = [&](const Order& o) {
    return model::fresh_price(prices, o.token, clock).has_value();
  };
  return std::all_of(plan.orders.begin(), plan.orders.end(), fresh) &&
         std::all_of(plan.next.begin(), plan.next.end(), fresh);
}

// Clears `submitting` however the send ends: its reply handled, or its await unwound by an
// abort of the loop (the journal already holds the submission as pending and unknown).
class SubmittingFlag {
 public:
  explicit SubmittingFlag(Automation& automation) : automation_(&automation) {}
  SubmittingFlag(const SubmittingFlag&) = delete;
  SubmittingFlag& operator=(const SubmittingFlag&) = delete;
  ~SubmittingFlag() {
    if (!automation_) return;
    std::lock_guard lk(automation_->mu);
    automation_->state.submitting = false;
  }
  // Under the lock, once the reply is handled.
  void clear(AutomationState& state) {
    state.submitting = false;
    automation_ = nullptr;
  }

 private:
  Automation* automation_;
};

// A batch refused whole before anything was sent: nothing is pending, the continuation is
// queued again, and the rule may fire again on a later pass; the refusal is said and logged.
void take_back_refused(AutomationState& state, const Candidate& candidate,
                       const std::string& refusal) {
  const Plan& plan = candidate.plan;
  foundation::log::warn(
      kAutomationLogTarget, "Automation order refused before it was sent",
      {foundation::log::text("operation", "automation_submit"),
       foundation::log::text("rule", plan.key), foundation::log::display("error", refusal)});
  if (auto written = persist_refused_submission(state, plan, candidate.queued); !written) {
    set_not_ready(state, written.error());
    disarm(state, written.error());
    return;
  }
  if (state.session) state.session->fired.erase(plan.key);
  state.notice = std::string(kRefusedBeforeSending) + refusal;
}

}  // namespace

bool same_plan_orders(const Plan& plan, const Plan& other) {
  return plan.key == other.key && plan.orders == other.orders && plan.next == other.next;
}

bool plan_matches_positions(const Plan& plan, std::span<const model::Position> fresh) {
  if (is_account_level_key(plan.key)) {
    const auto open = std::count_if(fresh.begin(), fresh.end(), [](const model::Position& p) {
      return p.net_qty != 0 && model::is_derivative_segment(p.exchange_segment);
    });
    if (static_cast<std::size_t>(open) != plan.expected.size()) return false;
  }
  for (const auto& [key, quantities] : plan.expected) {
    const bool same = std::any_of(fresh.begin(), fresh.end(), [&](const model::Position& p) {
      return model::position_key(p) == key &&
             Quantities{p.net_qty, p.buy_qty, p.sell_qty} == quantities;
    });
    if (!same) return false;
  }
  for (const Order& order : plan.require_flat) {
    const bool open = std::any_of(fresh.begin(), fresh.end(), [&](const model::Position& p) {
      return p.net_qty != 0 && model::position_matches_order(p, order);
    });
    if (open) return false;
  }
  return true;
}

std::optional<Candidate> choose_plan(const LoopState& loop, const Pass& pass,
                                     AutomationState& state, const PriceState& prices) {
  if (state.journal.pending) return std::nullopt;
  std::optional<Plan> plan;
  bool queued = false;
  if (state.journal.queued) {
    const Plan& continuation = *state.journal.queued;
    const Cycles& cycles = state.journal.cycles;
    if (continuation.key.starts_with(straddle::kRuleKeyPrefix)) {
      auto cycle = cycles.active.find(continuation.key);
      const bool entry_open =
          straddle::find_straddle_rule(state.journal.settings.rules, continuation.key) &&
          (cycle == cycles.active.end() || !cycle->second.entry_stopped);
      if (entry_open || is_exit_effect(continuation.effect)) {
        plan = continuation;
      } else {
        // The entry gave way (its rule disabled or its entry stopped): the cycle's exit, if it
        // holds anything, takes the slice's place before anything is sent.
        std::optional<Plan> exit;
        if (cycle != cycles.active.end()) {
          exit =
              straddle::plan_straddle_exit_orders(cycle->second, continuation.key, pass.positions);
        }
        const std::string key = continuation.key;
        if (auto written = persist_straddle_entry_stop(state, exit, key); !written) {
          set_not_ready(state, written.error());
          return std::nullopt;
        }
        plan = std::move(exit);
      }
    } else {
      plan = continuation;
    }
    queued = plan.has_value();
  }
  if (!state.session) return std::nullopt;
  if (!plan) {
    const Cycles cycles = state.journal.cycles;
    plan = evaluator::evaluate_rules(state.journal.settings, *state.session, pass.positions, prices,
                                     cycles, *loop.clock);
  }
  if (!plan) return std::nullopt;
  Candidate out;
  out.plan = std::move(*plan);
  out.revision = state.revision;
  out.queued = queued;
  out.settings = state.journal.settings;
  return out;
}

rt::Task<void> commit_and_send(LoopState& loop, const Pass& pass, Candidate candidate) {
  Automation& automation = *loop.automation;
  const Plan& plan = candidate.plan;

  // 14. Position re-check, read after the evaluation (asked of the broker, unless the back end
  // is reading its book again and keeps it in step meanwhile).
  auto fresh = co_await fetch_recheck_positions(loop.api, pass.account);
  if (!fresh) co_return;
  if (!plan_matches_positions(plan, *fresh)) {
    std::lock_guard lk(automation.mu);
    if (candidate.queued) {
      disarm(automation.state, kQueuedMismatch);
      automation.state.reason = kQueuedMismatch;
    } else {
      set_not_ready(automation.state, kPositionChanged);
    }
    co_return;
  }

  // 15. Last check: nothing the plan relies on changed while the requests ran.
  auto readiness = co_await probe_backend_readiness(loop.api);
  if (!readiness || readiness->account != pass.account || !readiness->feeds_ready) co_return;
  {
    std::lock_guard prices_lock(loop.prices->mu);
    std::lock_guard lk(automation.mu);
    AutomationState& state = automation.state;
    const PriceState& prices = *loop.prices;
    if (!prices.connected || prices.connection_epoch != pass.epoch) co_return;
    if (state.revision != candidate.revision || state.restarting || !state.session ||
        state.journal.pending) {
      co_return;
    }
    if (!exempt_from_fresh_prices(plan, state.journal.cycles) &&
        !all_prices_fresh(plan, prices, *loop.clock)) {
      co_return;
    }
    if (!candidate.queued) {
      const Cycles cycles = state.journal.cycles;
      auto again = evaluator::evaluate_rules(state.journal.settings, *state.session, *fresh, prices,
                                             cycles, *loop.clock);
      if (!again || !same_plan_orders(plan, *again)) co_return;
    }

    // 16. Commit: the journal knows the submission before any order leaves.
    if (auto written = persist_new_submission(state, plan); !written) {
      set_not_ready(state, written.error());
      disarm(state, written.error());
      co_return;
    }
    state.submitting = true;
    state.unsent.reset();
    state.notice.clear();  // a refusal of an earlier try no longer tells the state
    if (state.session) remember_key_clear_entries(*state.session, plan.key);
  }

  // 17. Send.
  SubmittingFlag submitting(automation);
  OrderSubmission sent = co_await submit_automation_orders(plan, loop.api, candidate.settings);
  std::lock_guard lk(automation.mu);
  AutomationState& state = automation.state;
  submitting.clear(state);
  if (sent.refused) {
    take_back_refused(state, candidate, *sent.refused);
    co_return;
  }
  if (sent.submission.pending.unknown) disarm(state, kUnknownOutcomeReason, false);
  if (sent.not_sent) state.unsent = UnsentSubmission{plan.key, *sent.not_sent};
  if (auto written = persist_submission_results(state, sent.submission); !written) {
    set_not_ready(state, written.error());
    disarm(state, written.error());
  }
}

}  // namespace app::automation
