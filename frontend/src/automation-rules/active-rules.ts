import type { RulesForm, StraddleRule } from '@/automation-rules/rules';
import { positionEntryPrice } from '@/shared/stores/orders';
import type { Leg, ShortOption } from '@/automation-rules/positions';

// The lines of the Active Rules list: one per enabled price rule (per leg for the leg rules,
// two per leg for price action) and one per straddle rule that is enabled or still in a cycle.

export interface ActiveLine {
  key: string;
  name: string;
  description: string;
}

export interface ActiveContext {
  armed: boolean;
  straddleActive: readonly string[];
  straddleCounts: Record<string, number>;
  shorts: readonly ShortOption[];
  strikeStep: (index: string) => number;
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const two = (v: number) => v.toFixed(2);
const wayText = (way: unknown) => (way === 'move_closer' ? 'Move Closer' : 'Move Away');

/** A strike moved by `steps` strikes: away is higher for a CE and lower for a PE, closer the reverse. */
export function movedStrike(strike: number, leg: Leg, steps: number, away: boolean, step: number): number {
  const up = (leg === 'CE') === away;
  return strike + (up ? 1 : -1) * steps * step;
}

function straddleDescription(rule: StraddleRule, ctx: ActiveContext): string {
  const key = `straddleRules:${rule.uniqueId}`;
  const offset = num(rule.atmOffset) ?? 0;
  const strike = rule.strikeMode === 'fixed' ? String(rule.fixedStrike ?? '') : `ATM ${offset >= 0 ? '+' : ''}${offset}`;
  const state = ctx.straddleActive.includes(key) ? 'In position' : ctx.armed ? 'Armed' : 'Disarmed';
  const count = ctx.straddleCounts[key] ?? 0;
  return `${[String(rule.side).toUpperCase(), strike, rule.comparator, rule.triggerValue].join(' ')} · ${state} · ${count}/${rule.counter}`;
}

export function activeRuleLines(form: RulesForm, ctx: ActiveContext): ActiveLine[] {
  const lines: ActiveLine[] = [];

  form.priceDiffRules
    .filter((r) => r.enabled)
    .forEach((r, i) => {
      const suffix = !r.isAutoEnabled ? '' : r.autoUpdateMode === 'percentage' ? ` (auto ${r.autoEnabledPercentage}%)` : ' (auto fixed)';
      lines.push({
        key: `pd:${r.uniqueId}`,
        name: `Price Diff ${i + 1}`,
        description: `When price difference of ${r.index} highest CE vs PE is greater than ${two(num(r.triggerValue) ?? 0)} → ${wayText(r.way)}${suffix}`,
      });
    });

  form.priceCheckRules
    .filter((r) => r.enabled)
    .forEach((r, i) => {
      for (const leg of ['CE', 'PE'] as const) {
        const p = leg === 'CE' ? 'ce' : 'pe';
        const trigger = num(r[`${p}TriggerValue`]);
        const strike = num(r[`${p}Strike`]);
        const id = r[`${p}InstrumentId`];
        if (trigger === null || trigger <= 0 || strike === null || id === undefined || id === null || r[`${p}Completed`] === true) continue;
        const steps = num(r.moveAwaySteps) ?? 1;
        const then =
          r.action === 'exit' ? 'exit position' : `move away to ${movedStrike(strike, leg, steps, true, ctx.strikeStep(r.index))} ${leg}`;
        lines.push({
          key: `pc:${r.uniqueId}:${leg}`,
          name: `Price Check ${i + 1}`,
          description: `When LTP of ${strike} ${leg} is greater than ${two(trigger)} ${then}`,
        });
      }
    });

  form.priceActionRules
    .filter((r) => r.enabled)
    .forEach((r, i) => {
      for (const leg of ['CE', 'PE'] as const) {
        const p = leg === 'CE' ? 'ce' : 'pe';
        const pts = num(r[`${p}Pts`]);
        const strike = num(r[`${p}Strike`]);
        if (pts === null || pts <= 0 || strike === null) continue;
        const pos = ctx.shorts.find((s) => s.id === num(r[`${p}InstrumentId`]));
        const entry = pos ? positionEntryPrice(pos.row) : 0;
        if (entry <= 0) continue;
        const steps = num(r.steps) ?? 1;
        const step = ctx.strikeStep(r.index);
        const then = (away: boolean) => (r.action === 'exit' ? 'exit position' : `move to ${movedStrike(strike, leg, steps, away, step)} ${leg}`);
        const name = `Price Action ${i + 1}`;
        lines.push({ key: `pa:${r.uniqueId}:${leg}:up`, name, description: `When LTP of ${strike} ${leg} is greater than ${two(entry + pts)} ${then(true)}` });
        lines.push({ key: `pa:${r.uniqueId}:${leg}:down`, name, description: `When LTP of ${strike} ${leg} is less than ${two(entry - pts)} ${then(false)}` });
      }
    });

  for (const r of form.straddleRules) {
    if (!r.enabled && r.cycleActive !== true && r.protectionActive !== true) continue;
    lines.push({ key: `st:${r.uniqueId}`, name: `${r.index} Straddle`, description: straddleDescription(r, ctx) });
  }
  return lines;
}
