import { submissionGuard } from '@/shared/stores/submission-guard';
import { hasErrors, priceActionChecks, priceCheckChecks, priceDiffChecks, straddleChecks } from '@/automation-rules/checks';
import type { RulesFormStore } from '@/automation-rules/rules-form-store';
import { WAIT_FOR_RULES } from '@/automation-rules/rules-form-store';
import { notify } from '@/shared/notifications/notify';
import { appendRuleLog } from '@/automation-rules/rule-log';
import { straddleResetPatch, type PriceActionRule, type PriceCategory, type PriceCheckRule, type PriceDiffRule, type RulesForm, type StraddleRule } from '@/automation-rules/rules';

// Switching a rule on or off. Switching off always passes; switching on runs the category's
// checks (and, for price rules, needs a short option position and no unfinished order action
// of the page under the rule) and leaves the rule off with its messages when one fails.

export const NO_SELL_POSITION = 'Cannot enable rule without a sell position';
export const CLOSE_CYCLE_FIRST = 'Close the active straddle cycle before resetting';
export const ACTION_AWAITS_BROKER = 'Previous action awaits broker confirmation; reconcile positions before rearming';

const priceChecks = {
  priceDiffRules: (r: RulesForm['priceDiffRules'][number]) => priceDiffChecks(r as PriceDiffRule),
  priceCheckRules: (r: RulesForm['priceCheckRules'][number]) => priceCheckChecks(r as PriceCheckRule),
  priceActionRules: (r: RulesForm['priceActionRules'][number]) => priceActionChecks(r as PriceActionRule),
} as const;

function formReady(rules: RulesFormStore): boolean {
  const st = rules.store.getState();
  if (st.account !== '' && st.filledFor === st.account) return true;
  notify(WAIT_FOR_RULES, 'error');
  return false;
}

export function switchPriceRule(
  rules: RulesFormStore,
  category: PriceCategory,
  rule: PriceDiffRule | PriceCheckRule | PriceActionRule,
  on: boolean,
  hasShort: boolean,
): boolean {
  const id = rule.uniqueId;
  if (!on) {
    rules.clearErrors(id);
    return rules.editRule(category, id, { enabled: false });
  }
  if (!formReady(rules)) return false;
  if (!hasShort) {
    rules.setErrors(id, { enabled: [NO_SELL_POSITION] }, true);
    return false;
  }
  const account = rules.store.getState().account;
  if (!submissionGuard.rearmMatching(`${account}:rule:${id}:`)) {
    rules.setErrors(id, { enabled: [ACTION_AWAITS_BROKER] }, true);
    return false;
  }
  const errors = (priceChecks[category] as (r: typeof rule) => ReturnType<typeof priceDiffChecks>)(rule);
  if (hasErrors(errors)) {
    rules.setErrors(id, errors, true);
    return false;
  }
  rules.clearErrors(id);
  return rules.editRule(category, id, { enabled: true });
}

export function switchStraddleRule(rules: RulesFormStore, rule: StraddleRule, on: boolean): boolean {
  const id = rule.uniqueId;
  if (!on) {
    rules.clearErrors(id);
    return rules.editRule('straddleRules', id, { enabled: false });
  }
  if (!formReady(rules)) return false;
  const errors = straddleChecks(rule);
  if (hasErrors(errors)) {
    rules.setErrors(id, errors, true);
    return false;
  }
  rules.clearErrors(id);
  return rules.editRule('straddleRules', id, { enabled: true, executedCount: 0 });
}

/** Reset: refused while a cycle runs or an order of the rule is in flight; logs what it cleared. */
export function resetStraddleRule(rules: RulesFormStore, rule: StraddleRule, now: number = Date.now()): boolean {
  if (rule.cycleActive === true || rule.isExecuting === true) {
    notify(CLOSE_CYCLE_FIRST, 'error');
    return false;
  }
  if (!rules.editRule('straddleRules', rule.uniqueId, straddleResetPatch(now))) return false;
  rules.clearErrors(rule.uniqueId);
  appendRuleLog({ message: `Straddle reset: ${rule.index} counter cleared, monitoring stopped`, type: 'info', ruleUniqueId: rule.uniqueId, index: rule.index });
  return true;
}

/** Clear All: every price rule off and every straddle rule reset (without the refusal), one save per category. */
export function clearAllRules(rules: RulesFormStore, now: number = Date.now()): void {
  if (!formReady(rules)) return;
  const off = <R extends { enabled: boolean }>(list: R[]) => list.map((r) => (r.enabled ? { ...r, enabled: false } : r));
  rules.editList('priceDiffRules', off);
  rules.editList('priceCheckRules', off);
  rules.editList('priceActionRules', off);
  rules.editList('straddleRules', (list) => list.map((r) => ({ ...r, ...straddleResetPatch(now) })));
  for (const r of rules.store.getState().form.straddleRules) rules.clearErrors(r.uniqueId);
}
