import { memo, useEffect, useRef, useSyncExternalStore } from 'react';
import { livePrices, useLivePrice } from '@/shared/stores/live-prices';
import { useStore } from '@/shared/lib/store';
import { switchPriceRule } from '@/automation-rules/enable';
import { Choice, NumberField, Switch, formatNumber } from '@/automation-rules/fields';
import { usePanel } from '@/automation-rules/panel-context';
import { positionEntryPrice } from '@/shared/stores/orders';
import type { Leg, ShortOption } from '@/automation-rules/positions';
import { parseDecimal, parseWhole, type PriceActionRule, type PriceCategory, type PriceCheckRule, type PriceDiffRule } from '@/automation-rules/rules';

// The three price rule rows, each for the selected index's one rule of its category.

const STEPS = [1, 2, 3, 4].map((n) => [String(n), `${n}x`] as const);
const MODES = [
  ['fixed', 'Fixed'],
  ['percentage', '%'],
] as const;
const NO_ERRORS: Record<string, string[]> = {};

function useRuleErrors(id: string) {
  const { rules } = usePanel();
  return useStore(rules.store, (s) => s.errors[id] ?? NO_ERRORS);
}

/** After a refused switch-on, the row's first flagged field takes the focus. */
function useFocusFirstError(id: string) {
  const { rules } = usePanel();
  const request = useStore(rules.store, (s) => (s.focusRequest?.id === id ? s.focusRequest.n : 0));
  const row = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (request > 0) row.current?.querySelector<HTMLElement>('[aria-invalid="true"]')?.focus();
  }, [request]);
  return row;
}

function usePriceRow<R extends PriceDiffRule | PriceCheckRule | PriceActionRule>(category: PriceCategory, rule: R) {
  const panel = usePanel();
  const errors = useRuleErrors(rule.uniqueId);
  const row = useFocusFirstError(rule.uniqueId);
  const hasShort = panel.shorts.length > 0;
  const edit = (patch: Partial<R>, fields: string[] = Object.keys(patch)) => {
    panel.rules.clearErrors(rule.uniqueId, fields);
    panel.rules.editRule(category, rule.uniqueId, patch as never);
  };
  const toggle = (on: boolean) => switchPriceRule(panel.rules, category, rule, on, hasShort);
  return { panel, errors, row, hasShort, edit, toggle };
}

function LastPrice({ id }: { id: unknown }) {
  const token = typeof id === 'number' ? id : Number(id);
  const price = useLivePrice(Number.isSafeInteger(token) ? token : 0);
  return <span className="rule-ltp">{price === undefined ? '--' : price.toFixed(2)}</span>;
}

/** The last prices of several instruments, re-read whenever one of them ticks. */
function usePrices(ids: readonly number[]): (id: number) => number | undefined {
  const key = ids.join(',');
  useSyncExternalStore(
    (cb) => {
      const offs = key === '' ? [] : key.split(',').map((id) => livePrices.subscribe(Number(id), cb));
      return () => offs.forEach((off) => off());
    },
    () => (key === '' ? '' : key.split(',').map((id) => livePrices.getPrice(Number(id)) ?? '').join(',')),
  );
  return (id) => livePrices.getPrice(id);
}

function DiffValue({ shorts }: { shorts: readonly ShortOption[] }) {
  const priceOf = usePrices(shorts.map((s) => s.id));
  const highest = (leg: Leg) => {
    const prices = shorts.filter((s) => s.optionType === leg).map((s) => priceOf(s.id)).filter((p): p is number => p !== undefined);
    return prices.length > 0 ? Math.max(...prices) : null;
  };
  const ce = highest('CE');
  const pe = highest('PE');
  return <span className="rule-diff">Diff: {ce === null || pe === null ? '--' : Math.abs(ce - pe).toFixed(2)}</span>;
}

function AutoUpdate({ rule, disabled, errors, edit }: { rule: PriceDiffRule | PriceCheckRule; disabled: boolean; errors: Record<string, string[]>; edit: (p: Partial<PriceDiffRule>) => void }) {
  return (
    <>
      <Switch label="Update" showLabel checked={rule.isAutoEnabled === true} disabled={disabled} onChange={(on) => edit({ isAutoEnabled: on })} />
      {rule.isAutoEnabled && (
        <>
          <Choice label="Update mode" value={String(rule.autoUpdateMode ?? '')} options={MODES} disabled={disabled} errors={errors.autoUpdateMode} onChange={(v) => edit({ autoUpdateMode: v })} />
          {rule.autoUpdateMode === 'percentage' && (
            <NumberField label="Update percentage" value={rule.autoEnabledPercentage} decimals={0} step={1} min={0} max={100} disabled={disabled} errors={errors.autoEnabledPercentage} onCommit={(t) => edit({ autoEnabledPercentage: parseDecimal(t) })} />
          )}
        </>
      )}
    </>
  );
}

export const PriceDiffRow = memo(function PriceDiffRow({ rule }: { rule: PriceDiffRule }) {
  const { panel, errors, row, hasShort, edit, toggle } = usePriceRow('priceDiffRules', rule);
  const running = rule.isExecuting === true;
  const shorts = panel.shorts.filter((s) => s.underlying === rule.index);
  return (
    <div className="rule-row" ref={row} aria-label={`${rule.index} price diff rule`} role="group">
      <Switch label={`Enable ${rule.index} price diff rule`} checked={rule.enabled} disabled={!hasShort || running} errors={errors.enabled} onChange={toggle} />
      <span className="rule-index">{rule.index}</span>
      {running && <span className="rule-badge">Running…</span>}
      <DiffValue shorts={shorts} />
      <NumberField label="Threshold" value={rule.triggerValue} step={0.5} placeholder="0" disabled={running} errors={errors.triggerValue} onCommit={(t) => edit({ triggerValue: parseDecimal(t) })} />
      <Choice
        label="Way"
        value={String(rule.way ?? '')}
        options={[
          ['move_away', 'Move Away'],
          ['move_closer', 'Move Closer'],
        ]}
        disabled={running}
        errors={errors.way}
        onChange={(v) => edit({ way: v })}
      />
      <AutoUpdate rule={rule} disabled={running} errors={errors} edit={edit} />
    </div>
  );
});

function LegCells({ rule, leg, children }: { rule: PriceCheckRule | PriceActionRule; leg: Leg; children?: React.ReactNode }) {
  const p = leg === 'CE' ? 'ce' : 'pe';
  const strike = rule[`${p}Strike`];
  return (
    <span className="rule-leg">
      <span className="rule-strike">{typeof strike === 'number' ? strike : '--'}</span>
      <span className={`rule-badge ${leg === 'CE' ? 'profit' : 'loss'}`}>{leg}</span>
      <LastPrice id={rule[`${p}InstrumentId`]} />
      {children}
    </span>
  );
}

export const PriceCheckRow = memo(function PriceCheckRow({ rule }: { rule: PriceCheckRule }) {
  const { errors, row, hasShort, edit, toggle } = usePriceRow('priceCheckRules', rule);
  return (
    <div className="rule-row" ref={row} aria-label={`${rule.index} price check rule`} role="group">
      <Switch label={`Enable ${rule.index} price check rule`} checked={rule.enabled} disabled={!hasShort} errors={errors.enabled} onChange={toggle} />
      <span className="rule-index">{rule.index}</span>
      {(['CE', 'PE'] as const).map((leg) => {
        const field = leg === 'CE' ? 'ceTriggerValue' : 'peTriggerValue';
        return (
          <LegCells key={leg} rule={rule} leg={leg}>
            <NumberField label={`${leg} trigger`} value={rule[field]} step={0.5} errors={errors[field]} onCommit={(t) => edit({ [field]: parseDecimal(t) })} />
          </LegCells>
        );
      })}
      {rule.action === 'move_away' && (
        <Choice label="Move away steps" value={String(rule.moveAwaySteps)} options={STEPS} errors={errors.moveAwaySteps} onChange={(v) => edit({ moveAwaySteps: parseWhole(v) })} />
      )}
      <AutoUpdate rule={rule} disabled={false} errors={errors} edit={edit} />
      <Switch label="Exit" showLabel checked={rule.action === 'exit'} errors={errors.action} onChange={(on) => edit({ action: on ? 'exit' : 'move_away' })} />
    </div>
  );
});

export const PriceActionRow = memo(function PriceActionRow({ rule }: { rule: PriceActionRule }) {
  const { panel, errors, row, hasShort, edit, toggle } = usePriceRow('priceActionRules', rule);
  return (
    <div className="rule-row" ref={row} aria-label={`${rule.index} price action rule`} role="group">
      <Switch label={`Enable ${rule.index} price action rule`} checked={rule.enabled} disabled={!hasShort} errors={errors.enabled} onChange={toggle} />
      <span className="rule-index">{rule.index}</span>
      {(['CE', 'PE'] as const).map((leg) => {
        const p = leg === 'CE' ? 'ce' : 'pe';
        const field = leg === 'CE' ? 'cePts' : 'pePts';
        const pos = panel.shorts.find((s) => s.id === Number(rule[`${p}InstrumentId`]));
        return (
          <LegCells key={leg} rule={rule} leg={leg}>
            <span className="small muted">@ {pos ? formatNumber(positionEntryPrice(pos.row), 2) : '--'}</span>
            <NumberField label={`${leg} pts`} value={rule[field]} step={0.5} errors={errors[field]} suffix={<span className="small muted">pts</span>} onCommit={(t) => edit({ [field]: parseDecimal(t) })} />
          </LegCells>
        );
      })}
      {rule.action === 'move' && <Choice label="Move steps" value={String(rule.steps)} options={STEPS} errors={errors.steps} onChange={(v) => edit({ steps: parseWhole(v) })} />}
      <Switch label="Exit" showLabel checked={rule.action === 'exit'} errors={errors.action} onChange={(on) => edit({ action: on ? 'exit' : 'move' })} />
    </div>
  );
});
