import type { TradingSettings } from '@/shared/settings/trading-settings';
import type { PositionRow } from '@/shared/stores/orders';
import { rowKeyOf } from '@/automation-engine/protection/position-keys';
import {
  protectionStore,
  saveProtection,
  type ProtectionChange,
  type TrailingConfig,
} from '@/automation-engine/protection/protection-store';

// The position protection editors shared by the positions tables and the chart windows' trading
// actions: every check and text lives here, the change goes to the save hook.

export type Level = 'SL' | 'TP';
export const EXIT_FRACTIONS = [1, 0.5, 0.25] as const;

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const netQty = (row: PositionRow): number => {
  const q = Number(row.net_qty ?? row.quantity);
  return Number.isFinite(q) ? q : 0;
};
const usable = (ltp: number | null | undefined): number | null => (finite(ltp) && ltp > 0 ? ltp : null);

/**
 * Sets (a price) or clears (null or 0) the stop-loss or target of a position. Resolves with the
 * saved value; rejects with the editor's text or the save's failure.
 */
export async function setLevel(
  row: PositionRow,
  kind: Level,
  price: number | null,
  ltp: number | null | undefined,
  settings: Pick<TradingSettings, 'trailingSL'>,
): Promise<number | null> {
  const qty = netQty(row);
  if (qty === 0) throw new Error('This position is already closed');
  if (price !== null && (!Number.isFinite(price) || price < 0)) throw new Error('Enter a valid positive price');
  const value = price === 0 ? null : price;
  const last = usable(ltp);
  if (value !== null && last !== null) {
    const long = qty > 0;
    const below = (kind === 'SL') === long;
    if (below ? value > last : value < last) {
      throw new Error(`${kind} must be ${below ? 'at or below' : 'at or above'} LTP ${last.toFixed(2)}`);
    }
  }
  const key = rowKeyOf(row);
  if (kind === 'TP') {
    await saveProtection({ rowTargets: { [key]: value } });
    return value;
  }
  const change: ProtectionChange = { rowSLs: { [key]: value } };
  const trailing = protectionStore.getState().rowTrailingConfigs[key];
  if (trailing?.enabled) {
    change.rowTrailingConfigs = {
      [key]: {
        ...trailing,
        mode: settings.trailingSL.mode,
        ratio: settings.trailingSL.ratio,
        enabled: value !== null,
        baseSL: value,
        referencePrice: last,
        bestPrice: last,
      },
    };
  }
  await saveProtection(change);
  return value;
}

/** Switches the trailing stop of a position on (it needs a stop-loss) or off. */
export async function switchTrailing(
  row: PositionRow,
  on: boolean,
  ltp: number | null | undefined,
  settings: Pick<TradingSettings, 'trailingSL'>,
): Promise<void> {
  const key = rowKeyOf(row);
  const stop = protectionStore.getState().rowSLs[key];
  const { mode, ratio } = settings.trailingSL;
  if (on) {
    if (!finite(stop) || stop <= 0) throw new Error('Set an SL first before enabling trailing');
    const last = usable(ltp);
    const config: TrailingConfig = { enabled: true, baseSL: stop, referencePrice: last, bestPrice: last, mode, ratio };
    await saveProtection({ rowTrailingConfigs: { [key]: config } });
    return;
  }
  const current = finite(stop) ? stop : null;
  await saveProtection({
    rowSLs: { [key]: current },
    rowTrailingConfigs: {
      [key]: { enabled: false, baseSL: current, referencePrice: null, bestPrice: null, mode, ratio },
    },
  });
}

/** Sets the share of the position the stop-loss or target exits: 1, 0.5 or 0.25. */
export async function setExitFraction(rowKey: string, kind: Level, fraction: number): Promise<void> {
  if (!(EXIT_FRACTIONS as readonly number[]).includes(fraction)) throw new Error('Invalid exit fraction');
  const name = kind === 'SL' ? 'rowSLExitFractions' : 'rowTargetExitFractions';
  await saveProtection({ [name]: { [rowKey]: fraction } });
}
