import { getMarketStatus } from '@/shared/api/get-market-status';
import { getOrders } from '@/shared/api/get-orders';
import { getPositions } from '@/shared/api/get-positions';
import { getTradingHealth } from '@/shared/api/get-trading-health';
import { isRecord } from '@/shared/lib/storage';
import { marketData } from '@/shared/stores/market-data';
import { normalizeStreamOrder, orders, type OrderRecord, type PositionRow } from '@/shared/stores/orders';
import type { Subscribe } from '@/shared/ws/use-sockets';
import type { WsStatus } from '@/shared/ws/socket-client';

// Keeps the terminal's order-feed and market-feed indicators current, and for a back end without
// a streamed snapshot (`snapshot_mode` "rest") loads orders and positions over HTTP whenever the
// order feed (re)connects, without losing the stream updates that arrive during the load.

export const FEED_POLL_MS = 2_000;
export const SYNC_FAILED = 'Unable to synchronize broker positions and orders';

export interface SyncStatus {
  synced: boolean;
  synchronizing: boolean;
  error: string;
}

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
  setSyncStatus: (s: SyncStatus) => void,
  api: FeedSyncApi = defaultApi,
): () => void {
  let alive = true;
  let tradingConnected = false;
  let synced = false;
  let changes = 0;
  let capturing = false;
  let capturedOrders: OrderRecord[] = [];
  let capturedPositions: { rows: PositionRow[]; revision?: number } | null = null;
  let marketConnected = false;
  let marketReported: boolean | null = null;
  const timers = new Set<ReturnType<typeof setTimeout>>();

  const report = (connected: boolean, isSynced: boolean, error = '') => {
    setSyncStatus({ synced: isSynced, synchronizing: !isSynced, error });
    marketData.updateConnectionStatus((prev) => ({
      ...prev,
      interactive: {
        connected,
        status: connected ? 'Connected' : 'Connecting to broker order feed',
        synced: isSynced,
      },
    }));
  };

  const reportMarket = (connected: boolean) => {
    if (marketReported === connected) return;
    marketReported = connected;
    marketData.updateConnectionStatus((prev) => ({
      ...prev,
      market: { connected, status: connected ? 'Connected' : 'Connecting to broker market feed' },
    }));
  };

  const unsubscribers = [
    subscribeTrading('ws_status', (data) => {
      const s = data as WsStatus;
      tradingConnected = s?.connected === true;
      changes++;
      if (!tradingConnected) {
        synced = false;
        report(false, false);
      }
    }),
    subscribeTrading('order', (data) => {
      if (!capturing) return;
      try {
        capturedOrders.push(normalizeStreamOrder(data));
      } catch {
        // An update that cannot be read is dropped; the book load carries the truth.
      }
    }),
    subscribeTrading('position', (data) => {
      if (!capturing) return;
      if (Array.isArray(data)) capturedPositions = { rows: data as PositionRow[] };
      else if (isRecord(data) && Array.isArray(data.positions)) {
        capturedPositions = {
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

  const orderPoll = async () => {
    if (tradingConnected) {
      const counter = changes;
      const stale = () => !alive || counter !== changes;
      try {
        const health = await api.getTradingHealth();
        if (!stale()) {
          if (health?.snapshot_mode === 'stream') {
            if (health.connected !== true) report(false, false);
          } else if (health?.connected !== true) {
            if (synced) report(false, false);
            synced = false;
          } else if (!synced) {
            capturing = true;
            capturedOrders = [];
            capturedPositions = null;
            const [book, positions] = await Promise.all([api.getOrders(), api.getPositions()]);
            if (!stale()) {
              if (!book.success || positions.success !== true || !Array.isArray(positions.data)) {
                throw new Error(SYNC_FAILED);
              }
              const revision =
                typeof positions.positions_revision === 'number' ? positions.positions_revision : null;
              orders.mergeServerOrders(book.orders, true);
              orders.mergeServerPositions(positions.data as PositionRow[], revision);
              if (capturedOrders.length > 0) orders.applyOrderUpdates(capturedOrders);
              const cp = capturedPositions as { rows: PositionRow[]; revision?: number } | null;
              if (cp && (cp.revision === undefined || revision === null || cp.revision > revision)) {
                orders.mergeServerPositions(cp.rows, cp.revision ?? null);
              }
              capturing = false;
              synced = true;
              report(true, true);
            }
          }
        }
      } catch {
        if (!stale()) {
          synced = false;
          report(false, false, SYNC_FAILED);
        }
      } finally {
        capturing = false;
      }
    }
    if (alive) schedule(orderPoll);
  };

  void marketPoll();
  void orderPoll();

  return () => {
    alive = false;
    for (const t of timers) clearTimeout(t);
    timers.clear();
    for (const u of unsubscribers) u();
  };
}
