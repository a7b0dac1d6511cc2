import { toast } from '@/shared/notifications/toast';
import { livePrices } from '@/shared/stores/live-prices';
import { marketData, marketDataStore } from '@/shared/stores/market-data';
import { orders, ordersStore } from '@/shared/stores/orders';
import { syntheticFutures } from '@/shared/stores/synthetic-futures';
import type { SocketListener } from '@/shared/ws/socket-client';
import { subscribeStreams, UNRECOGNIZED_ORDER } from '@/shared/stream/stream-events';
import { FLUSH_FALLBACK_MS, type FrameScheduler } from '@/shared/stream/tick-batch';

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

/** Animation frames the test runs by hand. */
function manualFrames() {
  const queued = new Map<number, () => void>();
  let next = 1;
  const frames: FrameScheduler = {
    request: (cb) => {
      queued.set(next, cb);
      return next++;
    },
    cancel: (id) => queued.delete(id),
  };
  const run = () => {
    const due = [...queued.values()];
    queued.clear();
    due.forEach((cb) => cb());
  };
  return { frames, run, pending: () => queued.size };
}

function setup() {
  const m = emitter();
  const t = emitter();
  const frame = manualFrames();
  const hooks = { onMasterGeneration: vi.fn(), onMarketSocketUp: vi.fn() };
  const stop = subscribeStreams(m.sub, t.sub, hooks, frame.frames);
  return { m, t, hooks, stop, frame };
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
  const { m, frame } = setup();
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
  frame.run();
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

describe('ticks within one frame', () => {
  const snapshot = (ce: number) => ({
    index: 'NIFTY',
    expiry: '2025-03-06',
    rows: [22000, 22050, 22100].map((strike) => ({ strike, ce_price: ce, pe_price: 50 })),
    atm_strike: 22050,
  });
  const delta = (strike: number, option_type: string, price: number, extra: object = {}) => ({
    index: 'NIFTY',
    expiry: '2025-03-06',
    strike,
    option_type,
    price,
    ...extra,
  });
  const rows = () => marketDataStore.getState().chains['NIFTY|2025-03-06']?.rows ?? [];

  it('are one store change with the latest price per instrument, and leave untouched rows alone', () => {
    const { m, frame } = setup();
    m.emit('option_chain_snapshot', snapshot(100));
    const before = rows();
    const changes = vi.fn();
    const unsub = marketDataStore.subscribe(changes);
    m.emit('option_chain_delta', delta(22000, 'CE', 101, { greeks: { delta: 0.6 } }));
    for (let p = 102; p <= 140; p++) m.emit('option_chain_delta', delta(22000, 'CE', p));
    m.emit('option_chain_delta', delta(22050, 'PE', 61));
    m.emit('oi_update', { index: 'NIFTY', expiry: '2025-03-06', strike: 22050, option_type: 'PE', open_interest: 900 });
    expect(changes).not.toHaveBeenCalled();
    frame.run();
    unsub();
    expect(changes).toHaveBeenCalledTimes(1);
    expect(rows()[0]).toMatchObject({ ce_price: 140, straddle: 190, ce_greeks: { delta: 0.6 } });
    expect(rows()[1]).toMatchObject({ pe_price: 61, pe_oi: 900 });
    expect(rows()[2]).toBe(before[2]);
  });

  it('never show an older tick over a snapshot that came after it', () => {
    const { m, frame } = setup();
    m.emit('option_chain_snapshot', snapshot(100));
    m.emit('option_chain_delta', delta(22000, 'CE', 90));
    m.emit('option_chain_snapshot', snapshot(120));
    frame.run();
    expect(rows()[0]?.ce_price).toBe(120);
    m.emit('option_chain_delta', delta(22000, 'CE', 125));
    frame.run();
    expect(rows()[0]?.ce_price).toBe(125);
  });

  it("notify each instrument's price once with its latest value", () => {
    const { m, frame } = setup();
    const seen: (number | undefined)[] = [];
    const unsub = livePrices.subscribe(11, () => seen.push(livePrices.getPrice(11)));
    for (const price of [10, 11, 12.5]) m.emit('market_data', { instrument_id: 11, price });
    m.emit('market_data', { instrument_id: 12, price: 7 });
    expect(seen).toEqual([]);
    frame.run();
    unsub();
    expect(seen).toEqual([12.5]);
    expect(livePrices.getPrice(12)).toBe(7);
  });

  it('are applied by a timer when no frame comes (a hidden page), and dropped once unsubscribed', () => {
    vi.useFakeTimers();
    try {
      const { m, stop } = setup();
      m.emit('market_data', { instrument_id: 21, price: 5 });
      vi.advanceTimersByTime(FLUSH_FALLBACK_MS - 1);
      expect(livePrices.getPrice(21)).toBeUndefined();
      vi.advanceTimersByTime(1);
      expect(livePrices.getPrice(21)).toBe(5);
      m.emit('market_data', { instrument_id: 21, price: 6 });
      stop();
      vi.advanceTimersByTime(FLUSH_FALLBACK_MS);
      expect(livePrices.getPrice(21)).toBe(5);
    } finally {
      vi.useRealTimers();
    }
  });
});
