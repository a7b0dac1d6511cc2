import { memo, useEffect, useRef } from 'react';
import { useStore } from '@/shared/lib/store';
import { useSettings } from '@/shared/settings/settings-provider';
import { chainKey, useMarketData } from '@/shared/stores/market-data';
import { useLivePrice } from '@/shared/stores/live-prices';
import { topBarSession, clampDistance } from '@/shared/stores/top-bar-session';
import { Button } from '@/shared/ui/button';
import { resetStraddleRule, switchStraddleRule } from '@/automation-rules/enable';
import { Choice, NumberField, Switch } from '@/automation-rules/fields';
import { usePanel } from '@/automation-rules/panel-context';
import { isStraddleBusy, parseDecimal, parseWhole, type StraddleRule } from '@/automation-rules/rules';

// The straddle rule row of the selected index: its entry configuration, the engine's phase and
// entry progress, and the live price of the straddle it watches.

const PHASES: Record<string, string> = {
  idle: 'Idle',
  entering: 'Entering',
  in_position: 'In Trade',
  exiting: 'Exiting',
  reset: 'Scanning',
  failed: 'Failed',
  done: 'Done',
  manual_stop: 'Manual Stop',
};

const OFFSETS = Array.from({ length: 21 }, (_, i) => i - 10).map((o) => [String(o), o === 0 ? 'ATM' : `ATM${o > 0 ? '+' : ''}${o}`] as const);
const NO_ERRORS: Record<string, string[]> = {};
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const tokenOf = (v: unknown): number => {
  const n = typeof v === 'number' ? v : typeof v === 'string' ? Number(v) : NaN;
  return Number.isSafeInteger(n) && n > 0 ? n : 0;
};

export function PhaseBadge({ rule }: { rule: StraddleRule }) {
  const phase = typeof rule.phase === 'string' && rule.phase !== '' ? rule.phase : 'idle';
  const status = typeof rule.status === 'string' && rule.status !== '' ? rule.status : typeof rule.entryStatus === 'string' && rule.entryStatus !== '' ? rule.entryStatus : '';
  return (
    <span className={`rule-badge phase-${phase}`} title={`Phase: ${phase}${status ? `, Status: ${status}` : ''}`}>
      {PHASES[phase] ?? phase}
    </span>
  );
}

/** The ids of the watched straddle: the captured legs, else the chain row of the rule's strike. */
function useStraddleIds(rule: StraddleRule, step: number): [number, number] {
  const capturedCe = tokenOf(rule.capturedCeInstrumentId);
  const capturedPe = tokenOf(rule.capturedPeInstrumentId);
  const ids = useMarketData((s) => {
    if (capturedCe && capturedPe) return `${capturedCe},${capturedPe}`;
    const chain = s.chains[chainKey(rule.index, rule.expiry ?? '')];
    if (!chain) return '0,0';
    const strike = rule.strikeMode === 'fixed' ? count(rule.fixedStrike) : chain.atmStrike === null ? NaN : chain.atmStrike + count(rule.atmOffset) * step;
    const row = chain.rows.find((r) => r.strike === strike);
    return row ? `${tokenOf(row.ce_id)},${tokenOf(row.pe_id)}` : '0,0';
  });
  const [ce, pe] = ids.split(',').map(Number);
  return [ce ?? 0, pe ?? 0];
}

function StraddlePrice({ rule, step }: { rule: StraddleRule; step: number }) {
  const [ce, pe] = useStraddleIds(rule, step);
  const cePrice = useLivePrice(ce);
  const pePrice = useLivePrice(pe);
  return (
    <span className="rule-field">
      <span className="small muted">LTP</span>
      <span className="rule-ltp">{ce && pe && cePrice !== undefined && pePrice !== undefined ? (cePrice + pePrice).toFixed(2) : '--'}</span>
    </span>
  );
}

function StrikeChoice({ rule, disabled, errors, onChange }: { rule: StraddleRule; disabled: boolean; errors?: string[]; onChange: (v: string) => void }) {
  const strikes = useMarketData((s) => (s.chains[chainKey(rule.index, rule.expiry ?? '')]?.rows ?? []).map((r) => r.strike).join(','));
  const options = strikes === '' ? [] : [...new Set(strikes.split(',').map(Number))].sort((a, b) => a - b).map((k) => [String(k), String(k)] as const);
  return <Choice label="Strike" value={rule.fixedStrike === null || rule.fixedStrike === undefined ? '' : String(rule.fixedStrike)} placeholder="Strike" options={options} disabled={disabled} errors={errors} onChange={onChange} />;
}

function statusLines(rule: StraddleRule): [string, string] {
  const entry = typeof rule.entryStatus === 'string' ? rule.entryStatus.replace(/_/g, ' ') : '';
  let second = `Entered CE ${count(rule.filledCeQty)} / PE ${count(rule.filledPeQty)} of ${count(rule.quantity)}/leg; pending ${count(rule.pendingQty)}; remaining ${count(rule.remainingQty)}. ${entry}`;
  if (rule.protectionActive === true) second += ` • Protection active • Fill avg ${count(rule.capturedAvgPrice).toFixed(2)}`;
  return [`Position CE ${count(rule.positionCeQty)} / PE ${count(rule.positionPeQty)}`, second];
}

export const StraddleRow = memo(function StraddleRow({ rule }: { rule: StraddleRule }) {
  const { rules, strikeStep } = usePanel();
  const { roundToLotSize } = useSettings();
  const errors = useStore(rules.store, (s) => s.errors[rule.uniqueId] ?? NO_ERRORS);
  const focus = useStore(rules.store, (s) => (s.focusRequest?.id === rule.uniqueId ? s.focusRequest.n : 0));
  const row = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (focus > 0) row.current?.querySelector<HTMLElement>('[aria-invalid="true"]')?.focus();
  }, [focus]);

  const busy = isStraddleBusy(rule);
  const id = rule.uniqueId;
  const edit = (patch: Partial<StraddleRule>) => {
    rules.clearErrors(id, Object.keys(patch));
    rules.editRule('straddleRules', id, patch);
  };
  const lot = (t: string) => roundToLotSize(parseDecimal(t), rule.index);
  const protection = rule.protectionActive === true;
  const fixedSl = rule.slPrice !== null && rule.slPrice !== undefined;
  const fixedTarget = rule.targetPrice !== null && rule.targetPrice !== undefined;
  const priceOrNull = (t: string) => (t.trim() === '' ? null : parseDecimal(t));
  const reset = () => resetStraddleRule(rules, rule);
  const [line1, line2] = statusLines(rule);
  const conditional = rule.entryMode === 'conditional_slices';

  return (
    <div className={`rule-row straddle-row${busy ? ' rule-busy' : ''}`} ref={row} role="group" aria-label={`${rule.index} straddle rule`}>
      <Switch label={`Enable ${rule.index} straddle rule`} checked={rule.enabled} errors={errors.enabled} onChange={(on) => switchStraddleRule(rules, rule, on)} />
      <span className="rule-index">{rule.index}</span>
      <PhaseBadge rule={rule} />
      {errors.expiry && <span className="error-text small">{errors.expiry.join(' ')}</span>}
      <Choice
        label="Strike mode"
        value={rule.strikeMode === 'fixed' ? 'fixed' : 'atm_offset'}
        options={[
          ['fixed', 'Fixed'],
          ['atm_offset', 'ATM±'],
        ]}
        disabled={busy}
        onChange={(v) => edit({ strikeMode: v })}
      />
      {rule.strikeMode === 'fixed' ? (
        <StrikeChoice rule={rule} disabled={busy} errors={errors.fixedStrike} onChange={(v) => edit({ fixedStrike: parseDecimal(v) })} />
      ) : (
        <Choice label="ATM offset" value={String(count(rule.atmOffset))} options={OFFSETS} disabled={busy} onChange={(v) => edit({ atmOffset: parseDecimal(v) })} />
      )}
      <StraddlePrice rule={rule} step={strikeStep(rule.index)} />
      <Choice
        label="Side"
        value={String(rule.side ?? '')}
        options={[
          ['buy', 'Buy'],
          ['sell', 'Sell'],
        ]}
        disabled={busy}
        errors={errors.side}
        onChange={(v) => edit({ side: v })}
      />
      <Choice
        label="Comparator"
        value={String(rule.comparator ?? '')}
        options={[
          ['>', '>'],
          ['<', '<'],
        ]}
        disabled={busy}
        errors={errors.comparator}
        onChange={(v) => edit({ comparator: v })}
      />
      <NumberField label="Trigger" showLabel value={rule.triggerValue} step={0.5} disabled={busy} errors={errors.triggerValue} onCommit={(t) => edit({ triggerValue: parseDecimal(t) })} />
      <NumberField label="Entry Qty / Leg" showLabel value={rule.quantity} decimals={0} min={1} disabled={busy} errors={errors.quantity} onCommit={(t) => edit({ quantity: lot(t) })} />
      <Choice
        label="Execution Mode"
        showLabel
        value={conditional ? 'conditional_slices' : 'full_entry'}
        options={[
          ['full_entry', 'Full Entry'],
          ['conditional_slices', 'Conditional Slices'],
        ]}
        disabled={busy}
        onChange={(v) => edit({ entryMode: v })}
      />
      {conditional && (
        <NumberField label="Slice Qty / Leg" showLabel value={rule.sliceQuantity} decimals={0} min={1} disabled={busy} errors={errors.sliceQuantity} onCommit={(t) => edit({ sliceQuantity: lot(t) })} />
      )}
      {busy && (
        <span className="rule-status small">
          <span>{line1}</span>
          <span>{line2}</span>
        </span>
      )}
      <Switch
        label="Hedge"
        showLabel
        checked={rule.autoHedgeEnabled === true}
        disabled={busy}
        onChange={(on) => {
          edit({ autoHedgeEnabled: on });
          topBarSession.setHedge({ enabled: on });
        }}
      />
      <NumberField
        label="Hedge Dist"
        showLabel
        value={rule.autoHedgeDistance}
        decimals={0}
        step={1}
        min={1}
        max={20}
        disabled={busy}
        onCommit={(t) => {
          const distance = clampDistance(parseDecimal(t));
          edit({ autoHedgeDistance: distance });
          topBarSession.setHedge({ index: rule.index, distance });
        }}
      />
      {protection ? (
        <>
          <NumberField label={`SL Price${fixedSl ? ' • Fixed' : ''}`} showLabel value={rule.sl} step={0.5} onCommit={(t) => edit({ slPrice: priceOrNull(t) })} />
          <NumberField label={`Target Price${fixedTarget ? ' • Fixed' : ''}`} showLabel value={rule.target} step={0.5} onCommit={(t) => edit({ targetPrice: priceOrNull(t) })} />
        </>
      ) : (
        <>
          <NumberField label={`SL (pts)${fixedSl ? ' • Fixed' : ''}`} showLabel value={rule.slPoints} step={0.5} errors={errors.slPoints} onCommit={(t) => edit({ slPoints: parseDecimal(t) })} />
          <NumberField label={`Target (pts)${fixedTarget ? ' • Fixed' : ''}`} showLabel value={rule.targetPoints} step={0.5} errors={errors.targetPoints} onCommit={(t) => edit({ targetPoints: parseDecimal(t) })} />
        </>
      )}
      <NumberField label="Counter" showLabel value={rule.counter} decimals={0} step={1} min={1} max={10} disabled={busy} errors={errors.counter} onCommit={(t) => edit({ counter: parseWhole(t) })} />
      <span className="rule-count">
        {count(rule.executedCount)}/{String(rule.counter)}
      </span>
      <Button size="sm" variant="outline" title="Reset rule and stop monitoring" disabled={busy} onClick={reset}>
        Reset
      </Button>
    </div>
  );
});
