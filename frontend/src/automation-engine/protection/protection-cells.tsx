import { memo } from 'react';
import { notify } from '@/shared/notifications/notify';
import { useSettings } from '@/shared/settings/settings-provider';
import { livePrices } from '@/shared/stores/live-prices';
import type { PositionRow } from '@/shared/stores/orders';
import { EXIT_FRACTIONS, setExitFraction, setLevel, switchTrailing, type Level } from '@/automation-engine/protection/editors';
import { isDerivative, rowKeyOf } from '@/automation-engine/protection/position-keys';
import { ProtectionPriceInput } from '@/automation-engine/protection/price-input';
import { useProtection } from '@/automation-engine/protection/protection-store';

// The protection columns of a positions table: stop-loss and target prices, the trailing switch
// and the two exit fractions of each F&O position.

/** The last price of a position at the moment of an edit: the live price, else the row's. */
export function lastPriceOf(row: PositionRow): number | null {
  const token = Number(row.exchange_instrument_id ?? row.instrument_token);
  const live = Number.isInteger(token) && token > 0 ? livePrices.getPrice(token) : undefined;
  if (live !== undefined) return live;
  const own = Number(row.last_price);
  return Number.isFinite(own) && own > 0 ? own : null;
}

const failed = (err: unknown) => notify(err instanceof Error && err.message ? err.message : 'Unable to save position protection', 'error');

export function ProtectionHeaders() {
  return (
    <>
      <th scope="col">SL</th>
      <th scope="col">Target</th>
      <th scope="col">Trail</th>
      <th scope="col">SL exit</th>
      <th scope="col">Target exit</th>
    </>
  );
}

const symbolOf = (row: PositionRow) => String(row.trading_symbol ?? row.tradingsymbol ?? '');

function FractionSelect({ rowKey, kind, label }: { rowKey: string; kind: Level; label: string }) {
  const value = useProtection((s) => (kind === 'SL' ? s.rowSLExitFractions[rowKey] : s.rowTargetExitFractions[rowKey]));
  return (
    <select
      aria-label={label}
      value={String(value ?? 1)}
      onChange={(e) => setExitFraction(rowKey, kind, Number(e.target.value)).catch(failed)}
    >
      {EXIT_FRACTIONS.map((f) => (
        <option key={f} value={String(f)}>
          {f === 1 ? 'All' : f === 0.5 ? 'Half' : 'Quarter'}
        </option>
      ))}
    </select>
  );
}

/** The five protection cells of one position row (empty cells for positions the engine does not protect). */
export const ProtectionCells = memo(function ProtectionCells({ row }: { row: PositionRow }) {
  const { settings } = useSettings();
  const rowKey = rowKeyOf(row);
  const sl = useProtection((s) => s.rowSLs[rowKey] ?? null);
  const tp = useProtection((s) => s.rowTargets[rowKey] ?? null);
  const trailing = useProtection((s) => s.rowTrailingConfigs[rowKey]?.enabled === true);
  if (!isDerivative(row)) return <td colSpan={5} />;
  const symbol = symbolOf(row);
  const save = (kind: Level) => (value: number | null) => setLevel(row, kind, value, lastPriceOf(row), settings);
  return (
    <>
      <td>
        <ProtectionPriceInput editKey={`${rowKey}:SL`} label={`Stop-loss of ${symbol}`} stored={sl} save={save('SL')} />
      </td>
      <td>
        <ProtectionPriceInput editKey={`${rowKey}:TP`} label={`Target of ${symbol}`} stored={tp} save={save('TP')} />
      </td>
      <td>
        <input
          type="checkbox"
          aria-label={`Trailing stop of ${symbol}`}
          checked={trailing}
          onChange={(e) => switchTrailing(row, e.target.checked, lastPriceOf(row), settings).catch(failed)}
        />
      </td>
      <td>
        <FractionSelect rowKey={rowKey} kind="SL" label={`Stop-loss exit of ${symbol}`} />
      </td>
      <td>
        <FractionSelect rowKey={rowKey} kind="TP" label={`Target exit of ${symbol}`} />
      </td>
    </>
  );
});
