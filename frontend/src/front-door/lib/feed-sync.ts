import { getMarketStatus } from '@/shared/api/get-market-status';
import { getOrders } from '@/shared/api/get-orders';
import { getPositions } from '@/shared/api/get-positions';
import { getTradingHealth } from '@/shared/api/get-trading-health';
import { isRecord } from '@/shared/lib/storage';
import { marketData } from '@/shared/stores/market-data';
import { normalizeStreamOrder, orders, type OrderRecord, type PositionRow } from '@/shared/stores/orders';
import type { Subscribe } from '@/shared/ws/use-sockets';
import type { WsStatus } from '@/shared/ws/socket-client';
import { SYNC_FAILED, TradingGate, type SyncStatus } from '@/front-door/lib/trading-gate';

// Drives the trading gate (trading-gate.ts) from the trading socket and the health poll, keeps the
// market-feed indicator current, and for a back end without a streamed snapshot (`snapshot_mode`
// "rest") loads orders and positions over HTTP whenever the gate asks for it, without losing the
// stream updates that arrive during the load. When the trading socket connects, the poll in flight
// is aborted and a fresh one starts at once, so a recovered back end is seen without waiting out
// a request that was asked during the outage.

export const FEED_POLL_MS = 2_000;
export { SYNC_FAILED, type SyncStatus } from '@/front-door/lib/trading-gate';

export interface FeedSyncApi {
  getTradingHealth: typeof getTradingHealth;
  getMarketStatus: typeof getMarketStatus;
  getOrders: typeof getOrders;
  getPositions: typeof getPositions;
}

const defaultApi: FeedSyncApi = { getTradingHealth, getMarketStatus, getOrders, getPositions };

export function startFeedSync(
  subscribeTrading: Subscribe,
  subscribeMarket: Subscribe,
  setSyncStatus: (s: SyncStatus) => void = () => {},
  api: FeedSyncApi = defaultApi,
): () => void {
  let alive = true;
  // Stream updates that arrive while a book load runs; applied over the loaded book.
  let capture: { orders: OrderRecord[]; positions: { rows: PositionRow[]; revision?: number } | null } | null = null;
  let marketConnected = false;
  let marketReported: boolean | null = null;
  let lastSync: SyncStatus | null = null;
  const timers = new Set<ReturnType<typeof setTimeout>>();

  const gate = new TradingGate((status) => {
    marketData.updateConnectionStatus((prev) => ({ ...prev, interactive: status }));
    const sync = { synced: status.synced, synchronizing: status.synchronizing === true, error: status.error ?? '' };
    if (lastSync && lastSync.synced === sync.synced && lastSync.synchronizing === sync.synchronizing && lastSync.error === sync.error) {
      return;
    }
    lastSync = sync;
    setSyncStatus(sync);
  });
  marketData.updateConnectionStatus((prev) => ({ ...prev, interactive: gate.status }));

  const reportMarket = (connected: boolean) => {
    if (marketReported === connected) return;
    marketReported = connected;
    marketData.updateConnectionStatus((prev) => ({
      ...prev,
      market: { connected, status: connected ? 'Connected' : 'Connecting to broker market feed' },
    }));
  };

  // The order poll: one at a time; `restartOrderPoll` aborts the one in flight and starts anew.
  let orderTimer: ReturnType<typeof setTimeout> | null = null;
  let orderRun: AbortController | null = null;

  const loadBook = async (gen: number, signal: AbortSignal) => {
    const mine: NonNullable<typeof capture> = { orders: [], positions: null };
    capture = mine;
    try {
      const [book, positions] = await Promise.all([api.getOrders({ signal }), api.getPositions({ signal })]);
      if (!alive || gen !== gate.generation) return;
      if (!book.success || positions.success !== true || !Array.isArray(positions.data)) {
        throw new Error(SYNC_FAILED);
      }
      const revision = typeof positions.positions_revision === 'number' ? positions.positions_revision : null;
      orders.mergeServerOrders(book.orders, true);
      orders.mergeServerPositions(positions.data as PositionRow[], revision);
      if (mine.orders.length > 0) orders.applyOrderUpdates(mine.orders);
      const cp = mine.positions;
      if (cp && (cp.revision === undefined || revision === null || cp.revision > revision)) {
        orders.mergeServerPositions(cp.rows, cp.revision ?? null);
      }
      gate.loaded(gen, true);
    } catch {
      if (alive) gate.loaded(gen, false);
    } finally {
      if (capture === mine) capture = null;
    }
  };

  const orderPoll = async (run: AbortController) => {
    if (gate.socketConnected) {
      const gen = gate.generation;
      try {
        const health = await api.getTradingHealth({ signal: run.signal });
        if (alive && !run.signal.aborted && gate.health(gen, health)) {
          await loadBook(gate.generation, run.signal);
        }
      } catch {
        // A failed health call leaves the gate as it is; the next poll asks again.
      }
    }
    if (!alive || orderRun !== run) return;
    orderTimer = setTimeout(() => {
      orderTimer = null;
      startOrderPoll();
    }, FEED_POLL_MS);
  };

  const startOrderPoll = () => {
    const run = new AbortController();
    orderRun = run;
    void orderPoll(run);
  };

  const restartOrderPoll = () => {
    orderRun?.abort();
    orderRun = null;
    if (orderTimer !== null) clearTimeout(orderTimer);
    orderTimer = null;
    startOrderPoll();
  };

  const str = (v: unknown) => (typeof v === 'string' ? v : '');

  const unsubscribers = [
    subscribeTrading('ws_status', (data) => {
      const connected = (data as WsStatus)?.connected === true;
      gate.socket(connected);
      if (connected) restartOrderPoll();
    }),
    subscribeTrading('connection_status', (data) => {
      if (isRecord(data)) gate.connectionStatus({ connected: data.connected === true, status: str(data.status) });
    }),
    subscribeTrading('sync_status', (data) => {
      if (!isRecord(data)) return;
      gate.syncStatus({ synced: data.synced === true, synchronizing: data.synchronizing === true, error: str(data.error) });
    }),
    subscribeTrading('order', (data) => {
      if (!capture) return;
      try {
        capture.orders.push(normalizeStreamOrder(data));
      } catch {
        // An update that cannot be read is dropped; the book load carries the truth.
      }
    }),
    subscribeTrading('position', (data) => {
      if (!capture) return;
      if (Array.isArray(data)) capture.positions = { rows: data as PositionRow[] };
      else if (isRecord(data) && Array.isArray(data.positions)) {
        capture.positions = {
          rows: data.positions as PositionRow[],
          ...(typeof data.revision === 'number' ? { revision: data.revision } : {}),
        };
      }
    }),
    subscribeMarket('ws_status', (data) => {
      marketConnected = (data as WsStatus)?.connected === true;
      if (!marketConnected) reportMarket(false);
    }),
  ];

  const schedule = (fn: () => Promise<void>) => {
    const t = setTimeout(() => {
      timers.delete(t);
      void fn();
    }, FEED_POLL_MS);
    timers.add(t);
  };

  const marketPoll = async () => {
    if (marketConnected) {
      try {
        const status = await api.getMarketStatus();
        if (alive) reportMarket(status?.ws_connected === true);
      } catch {
        if (alive) reportMarket(false);
      }
    }
    if (alive) schedule(marketPoll);
  };

  void marketPoll();
  if (orderRun === null) startOrderPoll();

  return () => {
    alive = false;
    orderRun?.abort();
    orderRun = null;
    if (orderTimer !== null) clearTimeout(orderTimer);
    for (const t of timers) clearTimeout(t);
    timers.clear();
    for (const u of unsubscribers) u();
  };
}
