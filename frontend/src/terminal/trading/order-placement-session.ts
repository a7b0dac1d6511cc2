import { ApiError, errorMessage } from '@/shared/api/client';
import { createStore, useStore } from '@/shared/lib/store';
import { notify } from '@/shared/notifications/notify';
import { ordersStore } from '@/shared/stores/orders';
import type { TradingSettings } from '@/shared/settings/trading-settings';
import { postOrders, type OrderLeg } from '@/terminal/api/post-orders';
import type { BatchResult } from '@/terminal/api/replies';
import { submissionGuard } from '@/shared/stores/submission-guard';

// The legs the user has picked from the option chain, placed together as one batch. Placing is
// one request at a time. After a reply only the legs the broker refused outright stay, so they
// can be corrected and sent again; a leg that was accepted, or whose outcome is unknown, is never
// left ready to be sent twice.

export interface SessionLeg {
  id: number;
  index: string;
  expiry: string;
  exchange: string;
  strike: number;
  optionType: 'CE' | 'PE';
  instrumentToken: number;
  side: 'BUY' | 'SELL';
  quantity: number;
}

export interface SessionState {
  legs: SessionLeg[];
  placing: boolean;
  error: string;
  /** The sentence of the last batch that was wholly accepted, shown until the next change. */
  placed: string;
}

export const orderSessionStore = createStore<SessionState>(() => ({ legs: [], placing: false, error: '', placed: '' }));

let nextId = 1;

export const orderSession = {
  addLeg(leg: Omit<SessionLeg, 'id'>): void {
    orderSessionStore.setState((s) => ({ legs: [...s.legs, { ...leg, id: nextId++ }], error: '', placed: '' }));
  },
  removeLeg(id: number): void {
    orderSessionStore.setState((s) => ({ legs: s.legs.filter((l) => l.id !== id) }));
  },
  setQuantity(id: number, quantity: number): void {
    orderSessionStore.setState((s) => ({ legs: s.legs.map((l) => (l.id === id ? { ...l, quantity } : l)) }));
  },
  clear(): void {
    orderSessionStore.setState({ legs: [], error: '', placed: '' });
  },
};

/** The batch body of the session's legs under the user's order defaults. */
export function buildOrderLegs(legs: readonly SessionLeg[], settings: TradingSettings): OrderLeg[] {
  const { productType, orderType, timeInForce } = settings.orderDefaults;
  return legs.map((l) => {
    const leg: OrderLeg = {
      exchange: l.exchange,
      instrument_token: l.instrumentToken,
      transaction_type: l.side,
      product: productType,
      order_type: orderType,
      quantity: l.quantity,
      validity: timeInForce,
    };
    if (orderType === 'MARKET' && settings.marketProtection.enabled) {
      leg.market_protection_pct = settings.marketProtection.percentage;
    }
    if (settings.freezeLimitEnabled) {
      const limit = settings.freezeLimits[l.index.toUpperCase()];
      if (typeof limit === 'number' && limit > 0) leg.freeze_limits = { [l.index.toUpperCase()]: limit };
    }
    return leg;
  });
}

/** The sentence a batch outcome is reported with, and its toast type. */
export function batchOutcomeText(r: BatchResult): { text: string; type: 'success' | 'warning' | 'error' } {
  const firstError = r.results.find((s) => !s.success)?.error ?? r.error;
  if (r.failed === 0) return { text: r.message || `${r.succeeded} accepted, 0 failed or uncertain`, type: 'success' };
  const text = firstError ? `${r.message} ${firstError}`.trim() : r.message;
  return { text, type: r.succeeded > 0 ? 'warning' : 'error' };
}

/** A sell leg that reached the broker, with the sold quantity of its position before it was sent. */
export interface PlacedSell {
  instrumentToken: number;
  productType: string;
  orderIds: string[];
  baselineSellQty: number;
}

const soldBefore = (token: number, product: string): number => {
  let sold = 0;
  for (const row of ordersStore.getState().positions) {
    const id = Number(row.exchange_instrument_id ?? row.instrument_token);
    const rowProduct = String(row.product_type ?? row.product ?? '');
    if (id !== token || rowProduct !== product) continue;
    const qty = Number(row.sell_qty ?? row.sell_quantity);
    if (Number.isFinite(qty)) sold += qty;
  }
  return sold;
};

/**
 * Places the session's legs; resolves to true when the whole batch was accepted. `onSold` gets
 * the sell legs that reached the broker with their order ids.
 */
export async function placeSession(
  settings: TradingSettings,
  place: typeof postOrders = postOrders,
  onSold?: (sold: PlacedSell[]) => void,
): Promise<boolean> {
  const { legs, placing } = orderSessionStore.getState();
  if (placing || legs.length === 0) return false;
  orderSessionStore.setState({ placing: true, error: '', placed: '' });
  submissionGuard.noteSubmission();
  const product = settings.orderDefaults.productType;
  const baselines = legs.map((l) => soldBefore(l.instrumentToken, product));
  try {
    const result = await place(buildOrderLegs(legs, settings));
    if (onSold) {
      const sold: PlacedSell[] = [];
      legs.forEach((l, i) => {
        if (l.side !== 'SELL') return;
        const orderIds = result.results.filter((r) => r.source_index === i && r.order_id).map((r) => r.order_id as string);
        if (orderIds.length > 0) {
          sold.push({ instrumentToken: l.instrumentToken, productType: product, orderIds, baselineSellQty: baselines[i] ?? 0 });
        }
      });
      if (sold.length > 0) onSold(sold);
    }
    const outcome = batchOutcomeText(result);
    notify(outcome.text, outcome.type);
    const refused = new Set<number>();
    const reached = new Set<number>();
    for (const s of result.results) (s.state === 'rejected' ? refused : reached).add(s.source_index);
    const kept = legs.filter((_, i) => refused.has(i) && !reached.has(i));
    orderSessionStore.setState({
      legs: kept,
      placing: false,
      error: result.failed === 0 ? '' : outcome.text,
      placed: result.failed === 0 ? outcome.text : '',
    });
    return result.failed === 0;
  } catch (err) {
    const text = errorMessage(err, 'Order placement failed.');
    notify(text, 'error');
    // A refusal of the request itself placed nothing; any other failure may have placed orders.
    const refusedWhole = err instanceof ApiError && err.status !== undefined && err.status >= 400 && err.status < 500;
    orderSessionStore.setState({ placing: false, error: text, legs: refusedWhole ? legs : [] });
    return false;
  }
}

export function useOrderSession<T>(selector: (s: SessionState) => T): T {
  return useStore(orderSessionStore, selector);
}
