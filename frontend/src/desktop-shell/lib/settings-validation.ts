import type { TradingSettings } from '@/shared/settings/trading-settings';

// The trading settings dialog's field checks and snapping rules. Checks only mark fields; an
// edit is never blocked or undone.

/** The indices that have per-index fields, in column order. */
export const DIALOG_INDICES = ['NIFTY', 'SENSEX', 'BANKNIFTY', 'FINNIFTY', 'BANKEX', 'MIDCPNIFTY'] as const;

const multiple = (lot: number) => `Must be multiple of lot size (${lot})`;
const knownLot = (lot: number | undefined): lot is number => typeof lot === 'number' && lot > 0;

export function freezeLimitProblem(s: TradingSettings, index: string): string | null {
  const lot = s.lotSizes[index];
  const freeze = s.freezeLimits[index] ?? 0;
  if (knownLot(lot) && freeze % lot !== 0) return multiple(lot);
  if (freeze < 1 || freeze > 10000) return 'Must be 1-10000';
  return null;
}

export function lotSizeProblem(s: TradingSettings, index: string): string | null {
  const lot = s.lotSizes[index] ?? 0;
  return lot < 1 || lot > 1000 ? 'Must be 1-1000' : null;
}

export function defaultQuantityProblem(s: TradingSettings, index: string): string | null {
  const lot = s.lotSizes[index];
  const qty = s.defaultQuantity[index] ?? 0;
  return knownLot(lot) && qty % lot !== 0 ? multiple(lot) : null;
}

export function triggerTicksProblem(s: TradingSettings): string | null {
  return s.triggerTicks < 1 || s.triggerTicks > 20 ? 'Must be 1-20' : null;
}

export function protectionProblem(s: TradingSettings): string | null {
  if (!s.marketProtection.enabled) return null;
  const p = s.marketProtection.percentage;
  return typeof p !== 'number' || Number.isNaN(p) || p < 0.1 || p > 10 ? 'Must be 0.1-10%' : null;
}

export function strikeDistanceProblem(s: TradingSettings, index: string): string | null {
  if (!s.autoHedge.enabled) return null;
  const d = s.autoHedge.strikeDistance[index];
  return typeof d !== 'number' || !Number.isInteger(d) || d < 1 || d > 20 ? 'Must be 1-20' : null;
}

/**
 * Snaps a freeze limit or default quantity to the lot size: the nearest multiple, at least one
 * lot, at most `cap`. `rowLot` is the table's lot size, `storeLot` the store's for the index.
 */
export function snapToLot(value: number, rowLot: number, storeLot: number, cap: number): number {
  const lot = Number.isInteger(rowLot) && rowLot > 0 ? rowLot : Math.max(1, storeLot);
  const typed = !value || Number.isNaN(value) ? lot : value;
  return Math.min(cap, Math.max(lot, Math.round(typed / lot) * lot));
}

export const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, n));

/** A protection percentage as it is kept once the field is left. */
export function settleProtection(text: string): number {
  const n = Number.parseFloat(text);
  const v = Number.isNaN(n) ? 5 : n;
  return Math.round(clamp(v, 0.1, 10) * 10) / 10;
}
