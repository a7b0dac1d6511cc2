import { notify } from '@/shared/notifications/notify';
import type { ProtectionBridge } from '@/automation-engine/protection/protection-bridge';
import { globalLimits } from '@/automation-engine/protection/protection-bridge';
import { EXIT_FRACTIONS } from '@/automation-engine/protection/editors';
import { ProtectionPriceInput } from '@/automation-engine/protection/price-input';

// The account and ATM-straddle limits above the management table.

const LIMITS = [
  ['accountSL', 'accountSLExitFraction', 'Account SL'],
  ['accountTarget', 'accountTargetExitFraction', 'Account target'],
  ['atmStraddleSL', 'atmStraddleSLExitFraction', 'ATM straddle SL'],
  ['atmStraddleTarget', 'atmStraddleTargetExitFraction', 'ATM straddle target'],
] as const;

const showFailure = (err: unknown) =>
  notify(err instanceof Error && err.message ? err.message : 'Unable to save position protection', 'error');

function checkedLimit(value: number | null): number | null {
  if (value !== null && (!Number.isFinite(value) || value < 0)) throw new Error('Enter a valid positive price');
  return value === 0 ? null : value;
}

export function GlobalLimits({ bridge }: { bridge: ProtectionBridge }) {
  const limits = globalLimits(bridge.global, bridge.atmMatches);
  return (
    <div className="global-limits" role="group" aria-label="Account and ATM straddle limits">
      {LIMITS.map(([name, fractionName, label]) => (
        <span key={name} className="inline-field">
          <span>{label}</span>
          <ProtectionPriceInput
            editKey={`global:${name}`}
            label={label}
            stored={limits[name]}
            save={async (value) => {
              const checked = checkedLimit(value);
              await bridge.changeGlobal(name, checked);
              return checked;
            }}
          />
          <select
            aria-label={`${label} exit`}
            value={String(limits[fractionName])}
            onChange={(e) => bridge.changeGlobal(fractionName, Number(e.target.value)).catch(showFailure)}
          >
            {EXIT_FRACTIONS.map((f) => (
              <option key={f} value={String(f)}>
                {f === 1 ? 'All' : f === 0.5 ? 'Half' : 'Quarter'}
              </option>
            ))}
          </select>
        </span>
      ))}
    </div>
  );
}
