import { toast } from '@/shared/notifications/toast';
import { livePrices } from '@/shared/stores/live-prices';
import { marketData, marketDataStore } from '@/shared/stores/market-data';
import { orders, ordersStore } from '@/shared/stores/orders';
import { syntheticFutures } from '@/shared/stores/synthetic-futures';
import type { SocketListener } from '@/shared/ws/socket-client';
import { subscribeStreams, UNRECOGNIZED_ORDER } from '@/app/terminal/stream-events';

function emitter() {
  const map = new Map<string, SocketListener[]>();
  return {
    sub: (e: string, cb: SocketListener) => {
      map.set(e, [...(map.get(e) ?? []), cb]);
      return () => map.set(e, (map.get(e) ?? []).filter((x) => x !== cb));
    },
    emit: (e: string, d: unknown) => map.get(e)?.forEach((cb) => cb(d)),
  };
}

function setup() {
  const m = emitter();
  const t = emitter();
  const hooks = { onMasterGeneration: vi.fn(), onMarketSocketUp: vi.fn() };
  const stop = subscribeStreams(m.sub, t.sub, hooks);
  return { m, t, hooks, stop };
}

beforeEach(() => {
  orders.reset();
  marketData.reset();
  syntheticFutures.clear();
  livePrices.clear();
});

it.each([
  [[{ a: 1 }, { a: 2 }], [{ a: 1 }, { a: 2 }]],
  [{ positions: [{ b: 1 }], revision: 3 }, [{ b: 1 }]],
  [{ tradingsymbol: 'NIFTY25MAR22000CE', net_qty: 65 }, [{ tradingsymbol: 'NIFTY25MAR22000CE', net_qty: 65 }]],
])('a position event %j is merged as %j', (data, rows) => {
  const { t } = setup();
  t.emit('position', data);
  expect(ordersStore.getState().positions).toEqual(rows);
});

it('applies orders and toasts an update that cannot be read', () => {
  const show = vi.spyOn(toast, 'show');
  const { t } = setup();
  t.emit('orders_snapshot', [{ order_id: '1', status: 'OPEN' }]);
  t.emit('order', { order_id: '1', status: 'COMPLETE' });
  t.emit('order', { status: 'COMPLETE' });
  expect(ordersStore.getState().orders['1']?.status).toBe('COMPLETE');
  expect(show).toHaveBeenCalledWith('error', UNRECOGNIZED_ORDER, expect.anything());
});

it('keeps the chain, ATM, spot, live price and synthetic futures current', () => {
  const { m } = setup();
  m.emit('option_chain_snapshot', {
    index: 'NIFTY',
    expiry: '2025-03-06',
    rows: [{ strike: 22000, ce_price: 100, pe_price: 90, straddle: 190 }],
    atm_strike: 22000,
    synthetic_futures: 22010.5,
  });
  m.emit('option_chain_delta', { index: 'NIFTY', expiry: '2025-03-06', strike: 22000, option_type: 'CE', price: 110, greeks: null });
  m.emit('oi_update', { index: 'NIFTY', expiry: '2025-03-06', strike: 22000, option_type: 'PE', open_interest: 1500 });
  m.emit('atm_strike_update', { index: 'NIFTY', expiry: '2025-03-06', atm_strike: 22050 });
  m.emit('spot_update', { index: 'NIFTY', spot: 22012.3 });
  m.emit('market_data', { instrument_id: 256265, price: 22012.3 });
  const chain = marketDataStore.getState().chains['NIFTY|2025-03-06'];
  expect(chain?.rows[0]).toMatchObject({ ce_price: 110, pe_price: 90, straddle: 200, pe_oi: 1500 });
  expect(chain?.atmStrike).toBe(22050);
  expect(marketDataStore.getState().spots.NIFTY).toBe(22012.3);
  expect(livePrices.getPrice(256265)).toBe(22012.3);
  expect(syntheticFutures.get('nifty', '2025-03-06')).toBe(22010.5);
  m.emit('synthetic_futures_update', { index: 'NIFTY', expiry: '2025-03-06', price: null });
  expect(syntheticFutures.get('NIFTY', '2025-03-06')).toBeNull();
});

it('shows a disconnected local socket and reloads on reconnection', () => {
  const { m, hooks } = setup();
  m.emit('ws_status', { connected: false, status: 'Disconnected' });
  const c = marketDataStore.getState().connection;
  expect(c.market).toEqual({ connected: false, status: 'Local socket disconnected' });
  m.emit('ws_status', { connected: true, status: 'Connected' });
  expect(hooks.onMarketSocketUp).toHaveBeenCalledOnce();
  m.emit('master_generation', { success: true });
  expect(hooks.onMasterGeneration).toHaveBeenCalledWith(true);
});

it('notification events become error toasts', () => {
  const show = vi.spyOn(toast, 'show');
  const { m, t, stop } = setup();
  m.emit('notification', { type: 'error', message: 'Master generation failed' });
  expect(show).toHaveBeenCalledWith('error', 'Master generation failed', expect.anything());
  stop();
  t.emit('notification', { type: 'error', message: 'after stop' });
  expect(show).toHaveBeenCalledTimes(1);
});
