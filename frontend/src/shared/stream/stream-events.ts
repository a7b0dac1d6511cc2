import { notify } from '@/shared/notifications/notify';
import { marketData, type ConnectionStatus } from '@/shared/stores/market-data';
import { normalizeStreamOrder, orders, type PositionRow } from '@/shared/stores/orders';
import { syntheticFutures } from '@/shared/stores/synthetic-futures';
import type { MarketEvent, MarketEventName, TradingEvent, TradingEventName } from '@/shared/stream/events';
import type { Subscribe } from '@/shared/ws/use-sockets';
import { createTickBatch, type FrameScheduler } from '@/shared/stream/tick-batch';

// Applies the two streams' events to the page's stores. Hooks for the hub's own reactions
// (reloading the subscription context, re-reading master progress) are passed in. The order
// feed's state (`connection_status`, `sync_status` and the socket's own status on the trading
// stream) is the trading gate's input and is read by the feed sync, not here.
//
// Every event arrives here already read against its schema (events.ts) at the stream's boundary
// (the socket), so its data has the fields and kinds the schema gives; one that did not fit was
// dropped there.

export interface StreamHooks {
  onMasterGeneration: (success: boolean) => void;
  onMarketSocketUp: () => void;
}

export const UNRECOGNIZED_ORDER = 'Unrecognized order update; refresh orders manually.';

export function subscribeStreams(
  marketStream: Subscribe,
  trading: Subscribe,
  hooks: StreamHooks,
  frames?: FrameScheduler,
): () => void {
  const ticks = createTickBatch(frames);
  // A tick event, applied in the next frame's batch.
  const tick = marketStream as <N extends MarketEventName>(event: N, cb: (data: MarketEvent<N>) => void) => () => void;
  // Every market event other than the batched ticks first applies the ticks before it.
  const market = (<N extends MarketEventName>(event: N, cb: (data: MarketEvent<N>) => void) =>
    marketStream(event, (d) => {
      ticks.flush();
      cb(d as MarketEvent<N>);
    }));
  const onTrading = trading as <N extends TradingEventName>(event: N, cb: (data: TradingEvent<N>) => void) => () => void;
  const setMarketStatus = (update: (prev: ConnectionStatus) => ConnectionStatus) =>
    marketData.updateConnectionStatus(update);
  const onNotification = (data: { message: string }) => {
    if (data.message) notify(data.message, 'error');
  };

  const subs = [
    market('master_generation', (d) => hooks.onMasterGeneration(d.success)),
    market('option_chain_snapshot', (d) => {
      marketData.setChainSnapshot(d.index, d.expiry, d.rows, d.atm_strike);
      if ('synthetic_futures' in d) syntheticFutures.set(d.index, d.expiry, d.synthetic_futures);
    }),
    market('synthetic_futures_update', (d) => syntheticFutures.set(d.index, d.expiry, d.price)),
    tick('option_chain_delta', (d) => ticks.chain('delta', d)),
    tick('oi_update', (d) => ticks.chain('oi', d)),
    market('atm_strike_update', (d) => marketData.applyAtmUpdate(d.index, d.expiry, d.atm_strike)),
    market('cas_indicative_close_update', (d) => {
      marketData.setIndicativeClose(`${typeof d.index === 'string' ? d.index : ''}|${typeof d.expiry === 'string' ? d.expiry : ''}`, d);
    }),
    tick('spot_update', (d) => ticks.spot(d.index, d.spot)),
    tick('market_data', (d) => {
      if (d.price !== null) ticks.price(d.instrument_id, d.price);
    }),
    market('connection_status', (d) => setMarketStatus((prev) => ({ ...prev, market: { connected: d.connected, status: d.status } }))),
    marketStream('ws_status', (d) => {
      ticks.flush();
      const up = typeof d === 'object' && d !== null && (d as { connected?: unknown }).connected === true;
      if (up) hooks.onMarketSocketUp();
      else setMarketStatus((prev) => ({ ...prev, market: { connected: false, status: 'Local socket disconnected' } }));
    }),
    market('notification', onNotification),
    onTrading('notification', onNotification),
    onTrading('orders_snapshot', (d) => orders.mergeServerOrders(Array.isArray(d) ? d : d.orders, true)),
    onTrading('order', (d) => {
      try {
        orders.applyOrderUpdates([normalizeStreamOrder(d)]);
      } catch {
        notify(UNRECOGNIZED_ORDER, 'error');
      }
    }),
    onTrading('position', (d) => {
      if (Array.isArray(d)) orders.mergeServerPositions(d as PositionRow[]);
      else if (Array.isArray(d.positions)) {
        orders.mergeServerPositions(d.positions as PositionRow[], typeof d.revision === 'number' ? d.revision : null);
      } else orders.mergeServerPositions([d as PositionRow]);
    }),
  ];
  return () => {
    subs.forEach((u) => u());
    ticks.dispose();
  };
}
