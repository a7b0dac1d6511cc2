import { createStore, useStore } from '@/shared/lib/store';
import { isRecord } from '@/shared/lib/storage';

// The orders store: the order book keyed by order id and the positions list with the revision
// it came with. The feed sync and the stream hub write it; the trading screens read it.

export interface OrderRecord {
  order_id: string;
  status: string;
  tradingsymbol: string;
  exchange: string;
  transaction_type: string;
  quantity: number;
  filled_quantity: number;
  pending_quantity: number;
  cancelled_quantity: number;
  average_price: number;
  price: number;
  trigger_price: number;
  order_timestamp: string | null;
  exchange_update_timestamp: string | null;
  [key: string]: unknown;
}

export type PositionRow = Record<string, unknown>;

export interface OrdersState {
  orders: Record<string, OrderRecord>;
  positions: PositionRow[];
  positionsRevision: number | null;
}

const num = (v: unknown): number => {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) return Number(v);
  return 0;
};
const text = (v: unknown): string => (typeof v === 'string' ? v : v == null ? '' : String(v));
const optText = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** Normalises one order record of the stream or the order book; throws on a record without an id. */
export function normalizeStreamOrder(raw: unknown): OrderRecord {
  if (!isRecord(raw)) throw new Error('Order update is not an object');
  const id = raw.order_id;
  const orderId =
    typeof id === 'string' ? id.trim() : typeof id === 'number' && Number.isFinite(id) ? String(id) : '';
  if (orderId === '') throw new Error('Order update has no order id');
  const status = text(raw.status).toUpperCase();
  return {
    ...raw,
    order_id: orderId,
    status,
    tradingsymbol: text(raw.tradingsymbol),
    exchange: text(raw.exchange),
    transaction_type: text(raw.transaction_type).toUpperCase(),
    quantity: num(raw.quantity),
    filled_quantity: num(raw.filled_quantity),
    pending_quantity: num(raw.pending_quantity),
    cancelled_quantity: num(raw.cancelled_quantity),
    average_price: num(raw.average_price),
    price: num(raw.price),
    trigger_price: num(raw.trigger_price),
    order_timestamp: optText(raw.order_timestamp),
    exchange_update_timestamp: optText(raw.exchange_update_timestamp),
  };
}

/** The price a position was entered at: 0 when flat, else `entry_price`, else `bep`, else the average of its side. */
export function positionEntryPrice(row: PositionRow): number {
  const net = num(row.net_qty);
  if (net === 0) return 0;
  if (num(row.entry_price) > 0) return num(row.entry_price);
  if (num(row.bep) > 0) return num(row.bep);
  return net > 0 ? num(row.buy_avg) : num(row.sell_avg);
}

export const ordersStore = createStore<OrdersState>(() => ({
  orders: {},
  positions: [],
  positionsRevision: null,
}));

export const orders = {
  /** Server order book: replaces the book when `reset`, else merges by order id. */
  mergeServerOrders(list: readonly unknown[], reset: boolean): void {
    ordersStore.setState((st) => {
      const next: Record<string, OrderRecord> = reset ? {} : { ...st.orders };
      for (const raw of list) {
        try {
          const o = normalizeStreamOrder(raw);
          next[o.order_id] = o;
        } catch {
          // A row without an id cannot be placed in the book.
        }
      }
      return { orders: next };
    });
  },
  /** Server positions: a snapshot older than the one shown is ignored. */
  mergeServerPositions(rows: readonly PositionRow[], revision?: number | null): void {
    ordersStore.setState((st) => {
      const rev = typeof revision === 'number' && Number.isFinite(revision) ? revision : null;
      if (rev !== null && st.positionsRevision !== null && rev < st.positionsRevision) return st;
      return { positions: [...rows], positionsRevision: rev ?? st.positionsRevision };
    });
  },
  /** Stream updates, already normalised. */
  applyOrderUpdates(updates: readonly OrderRecord[]): void {
    if (updates.length === 0) return;
    ordersStore.setState((st) => {
      const next = { ...st.orders };
      for (const u of updates) next[u.order_id] = { ...next[u.order_id], ...u };
      return { orders: next };
    });
  },
  reset(): void {
    ordersStore.setState({ orders: {}, positions: [], positionsRevision: null });
  },
};

export function useOrders<T>(selector: (state: OrdersState) => T): T {
  return useStore(ordersStore, selector);
}
