import { isRecord } from '@/shared/lib/storage';
import { notify } from '@/shared/notifications/notify';
import { marketData, type ChainRow, type ConnectionStatus } from '@/shared/stores/market-data';
import { normalizeStreamOrder, orders, type PositionRow } from '@/shared/stores/orders';
import { syntheticFutures } from '@/shared/stores/synthetic-futures';
import type { Subscribe } from '@/shared/ws/use-sockets';
import { createTickBatch, type FrameScheduler } from '@/app/terminal/tick-batch';

// Applies the two streams' events to the page's stores. Hooks for the hub's own reactions
// (reloading the subscription context, re-reading master progress) are passed in. The order
// feed's state (`connection_status`, `sync_status` and the socket's own status on the trading
// stream) is the trading gate's input and is read by the feed sync, not here.

export interface StreamHooks {
  onMasterGeneration: (success: boolean) => void;
  onMarketSocketUp: () => void;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const numOrNull = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

function asFeed(data: unknown) {
  const d = isRecord(data) ? data : {};
  return { connected: d.connected === true, status: str(d.status) };
}

export const UNRECOGNIZED_ORDER = 'Unrecognized order update; refresh orders manually.';

export function subscribeStreams(
  marketStream: Subscribe,
  trading: Subscribe,
  hooks: StreamHooks,
  frames?: FrameScheduler,
): () => void {
  const ticks = createTickBatch(frames);
  // Every market event other than the batched ticks first applies the ticks before it.
  const market: Subscribe = (event, cb) =>
    marketStream(event, (d) => {
      ticks.flush();
      cb(d);
    });
  const setMarketStatus = (update: (prev: ConnectionStatus) => ConnectionStatus) =>
    marketData.updateConnectionStatus(update);
  const onNotification = (data: unknown) => {
    const message = isRecord(data) ? str(data.message) : '';
    if (message) notify(message, 'error');
  };

  const subs = [
    market('master_generation', (d) => hooks.onMasterGeneration(isRecord(d) && d.success === true)),
    market('option_chain_snapshot', (d) => {
      if (!isRecord(d)) return;
      const index = str(d.index);
      const expiry = str(d.expiry);
      const rows = Array.isArray(d.rows) ? (d.rows as ChainRow[]) : [];
      marketData.setChainSnapshot(index, expiry, rows, numOrNull(d.atm_strike));
      if ('synthetic_futures' in d) syntheticFutures.set(index, expiry, d.synthetic_futures);
    }),
    market('synthetic_futures_update', (d) => {
      if (isRecord(d)) syntheticFutures.set(str(d.index), str(d.expiry), d.price);
    }),
    marketStream('option_chain_delta', (d) => isRecord(d) && ticks.chain('delta', d)),
    marketStream('oi_update', (d) => isRecord(d) && ticks.chain('oi', d)),
    market('atm_strike_update', (d) => {
      if (isRecord(d)) marketData.applyAtmUpdate(str(d.index), str(d.expiry), numOrNull(d.atm_strike));
    }),
    market('cas_indicative_close_update', (d) => {
      if (isRecord(d)) marketData.setIndicativeClose(`${str(d.index)}|${str(d.expiry)}`, d);
    }),
    marketStream('spot_update', (d) => {
      if (isRecord(d) && typeof d.index === 'string') ticks.spot(d.index, numOrNull(d.spot));
    }),
    marketStream('market_data', (d) => {
      if (isRecord(d) && typeof d.instrument_id === 'number' && typeof d.price === 'number') {
        ticks.price(d.instrument_id, d.price);
      }
    }),
    market('connection_status', (d) => setMarketStatus((prev) => ({ ...prev, market: asFeed(d) }))),
    market('ws_status', (d) => {
      if (isRecord(d) && d.connected === true) hooks.onMarketSocketUp();
      else setMarketStatus((prev) => ({ ...prev, market: { connected: false, status: 'Local socket disconnected' } }));
    }),
    market('notification', onNotification),
    trading('notification', onNotification),
    trading('orders_snapshot', (d) => {
      const list = Array.isArray(d) ? d : isRecord(d) && Array.isArray(d.orders) ? d.orders : null;
      if (list) orders.mergeServerOrders(list, true);
    }),
    trading('order', (d) => {
      try {
        orders.applyOrderUpdates([normalizeStreamOrder(d)]);
      } catch {
        notify(UNRECOGNIZED_ORDER, 'error');
      }
    }),
    trading('position', (d) => {
      if (Array.isArray(d)) orders.mergeServerPositions(d as PositionRow[]);
      else if (isRecord(d) && Array.isArray(d.positions)) {
        orders.mergeServerPositions(d.positions as PositionRow[], numOrNull(d.revision));
      } else if (isRecord(d)) orders.mergeServerPositions([d]);
    }),
  ];
  return () => {
    subs.forEach((u) => u());
    ticks.dispose();
  };
}
