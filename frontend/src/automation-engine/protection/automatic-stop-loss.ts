import { useEffect } from 'react';
import { createStore, useStore } from '@/shared/lib/store';
import { isRecord } from '@/shared/lib/storage';
import { notify } from '@/shared/notifications/notify';
import { useOrders, type OrderRecord, type PositionRow } from '@/shared/stores/orders';
import { accountDerivatives, type KeyedPosition } from '@/automation-engine/protection/position-keys';
import { changeRow, useProtection } from '@/automation-engine/protection/protection-store';

// The automatic stop-loss after an order: the order entry hands over the sell orders it placed
// with an SL offset, and once such an order has filled and its position is short by more than
// it was before, the position gets a stop-loss at its entry price plus the offset.

export interface Placement {
  instrumentId: string | number;
  accountId: string;
  productType: string;
  orderIds: string[];
  baselineSellQty: number;
  slOffset: number;
  addedAt: number;
}

/** How long a placement waits for a short position to appear. */
export const PLACEMENT_WAIT_MS = 30_000;

export const placementStore = createStore<{ placements: Placement[] }>(() => ({ placements: [] }));

export const placements = {
  add(list: readonly Placement[]): void {
    if (list.length > 0) placementStore.setState((s) => ({ placements: [...s.placements, ...list] }));
  },
  clear(): void {
    placementStore.setState({ placements: [] });
  },
};

const SESSION_KEY = 'tradingTopBarSession_v2';

/** The order entry's SL offset from the top bar's session entry, or null while it is off. */
export function autoSlOffset(): number | null {
  try {
    const raw = window.sessionStorage.getItem(SESSION_KEY);
    if (!raw) return null;
    const stored: unknown = JSON.parse(raw);
    const auto = isRecord(stored) ? stored.autoSL : undefined;
    if (!isRecord(auto) || auto.enabled !== true) return null;
    const value = Number(auto.value);
    return Number.isFinite(value) && value > 0 ? value : null;
  } catch {
    return null;
  }
}

const num = (v: unknown): number => {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};

/** The price a position was entered at: its entry price, else its break-even, else its average. */
export function entryPriceOf(row: PositionRow): number {
  const entry = num(row.entry_price);
  if (entry > 0) return entry;
  const bep = num(row.bep);
  if (bep > 0) return bep;
  return num(row.net_qty) > 0 ? num(row.buy_avg) : num(row.sell_avg);
}

export interface AutomaticStops {
  /** New stop-losses by row key. */
  stops: Record<string, number>;
  /** The placements still waiting. */
  remaining: Placement[];
}

/** One evaluation of the placements against the positions, the stops held and the order book. */
export function planAutomaticStops(
  list: readonly Placement[],
  positions: readonly KeyedPosition[],
  rowSLs: Readonly<Record<string, number | null>>,
  book: Readonly<Record<string, OrderRecord>>,
  now: number,
): AutomaticStops {
  const stops: Record<string, number> = {};
  const remaining: Placement[] = [];
  for (const p of list) {
    const mine = positions.filter(
      (k) =>
        String(k.row.exchange_instrument_id ?? k.row.instrument_token ?? '') === String(p.instrumentId) &&
        String(k.row.account_id ?? p.accountId) === p.accountId &&
        String(k.row.product_type ?? k.row.product ?? '') === p.productType,
    );
    const filled = p.orderIds.some((id) => num(book[id]?.filled_quantity) > 0);
    let set = false;
    if (mine.length > 0 && filled && p.slOffset > 0) {
      for (const k of mine) {
        const held = rowSLs[k.rowKey];
        if (held !== undefined && held !== null) continue;
        if (num(k.row.net_qty) >= 0 || num(k.row.sell_qty ?? k.row.sell_quantity) <= p.baselineSellQty) continue;
        const entry = entryPriceOf(k.row);
        if (entry <= 0) continue;
        stops[k.rowKey] = entry + p.slOffset;
        set = true;
      }
    }
    const short = mine.some((k) => num(k.row.net_qty) < 0);
    if (set || (!short && now - p.addedAt >= PLACEMENT_WAIT_MS)) continue;
    remaining.push(p);
  }
  return { stops, remaining };
}

/** Runs the automatic stop-loss while the protection bridge is ready. */
export function useAutomaticStopLoss(ready: boolean, userId: string, now: () => number = Date.now): void {
  const list = useStore(placementStore, (s) => s.placements);
  const rows = useOrders((s) => s.positions);
  const book = useOrders((s) => s.orders);
  const rowSLs = useProtection((s) => s.rowSLs);
  useEffect(() => {
    if (!ready || list.length === 0) return;
    const { stops, remaining } = planAutomaticStops(list, accountDerivatives(rows, userId), rowSLs, book, now());
    if (remaining.length !== list.length) placementStore.setState({ placements: remaining });
    if (Object.keys(stops).length === 0) return;
    changeRow('rowSLs', (held) => ({ ...held, ...stops })).catch((err: unknown) =>
      notify(err instanceof Error && err.message ? err.message : 'Unable to save position protection', 'error'),
    );
  }, [ready, list, rows, book, rowSLs, userId, now]);
}
