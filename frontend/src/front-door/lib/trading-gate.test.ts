import type { TradingHealth } from '@/shared/api/get-trading-health';
import { marketData, marketDataStore } from '@/shared/stores/market-data';
import { orders, ordersStore } from '@/shared/stores/orders';
import { RECONNECT_DELAY_MS, SocketClient } from '@/shared/ws/socket-client';
import type { Subscribe } from '@/shared/ws/use-sockets';
import { FakeWebSocket } from '@/testing/fake-websocket';
import { startFeedSync, type FeedSyncApi } from '@/front-door/lib/feed-sync';
import { tradingBlockingReason } from '@/front-door/lib/trading-gate';

// The trading gate driven as the page drives it: real socket clients over fake sockets, a fake
// local API whose health answers the test hands out one by one, and fake timers.

type Answer = TradingHealth | 'hang';

function client() {
  const c = new SocketClient({ prefix: '[T]', listenerErrorLog: 'listener', accepts: () => true, staleConnectLog: null });
  const subscribe: Subscribe = (event, cb) => {
    c.on(event, cb);
    return () => c.off(event, cb);
  };
  let socket: FakeWebSocket | null = null;
  return {
    subscribe,
    open(url: string) {
      c.connect(url);
      socket = FakeWebSocket.latest();
      socket.serverOpen();
    },
    /** The socket as the relay would drop it; the client reconnects by itself. */
    drop() {
      socket?.serverClose(1006, 'gone');
    },
    /** The reconnected socket opens. */
    reopen() {
      socket = FakeWebSocket.latest();
      socket.serverOpen();
    },
    send(event: string, data: unknown) {
      socket?.serverSend({ event, data });
    },
    stop: () => c.forceDisconnect(),
  };
}

function fakeApi(health: Answer[]) {
  const signals: AbortSignal[] = [];
  const calls: string[] = [];
  let fallback: TradingHealth = { connected: true, snapshot_mode: 'stream' };
  const api: FeedSyncApi = {
    getTradingHealth: (options) => {
      calls.push('health');
      const signal = options?.signal as AbortSignal;
      signals.push(signal);
      const answer = health.length > 0 ? (health.shift() as Answer) : fallback;
      if (answer !== 'hang') return Promise.resolve(answer);
      // A request asked during an outage: it answers only when it is aborted.
      return new Promise((_, reject) => signal.addEventListener('abort', () => reject(new Error('Request aborted'))));
    },
    getMarketStatus: async () => ({ ws_connected: true }),
    getOrders: async () => (calls.push('orders'), { success: true, orders: [{ order_id: '7', status: 'OPEN', quantity: 65 }] }),
    getPositions: async () => (calls.push('positions'), { success: true, data: [], positions_revision: 1 }),
  };
  return {
    api,
    signals,
    calls,
    later(h: TradingHealth) {
      fallback = h;
    },
  };
}

const reason = () => tradingBlockingReason(marketDataStore.getState().connection.interactive);
const REST_UP: TradingHealth = { connected: true, snapshot_mode: 'rest' };
const STREAM_UP: TradingHealth = { connected: true, snapshot_mode: 'stream' };

let stops: (() => void)[] = [];

function start(health: Answer[]) {
  const trading = client();
  const market = client();
  const fake = fakeApi(health);
  stops.push(startFeedSync(trading.subscribe, market.subscribe, undefined, fake.api), trading.stop, market.stop);
  return { trading, market, ...fake };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  FakeWebSocket.install();
  orders.reset();
  marketData.reset();
  stops = [];
});

afterEach(() => {
  for (const s of stops) s();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

it('aborts a health poll in flight when the trading socket reconnects and loads the book at once', async () => {
  const s = start([REST_UP, 'hang']);
  s.trading.open('ws://t');
  await vi.advanceTimersByTimeAsync(0);
  expect(reason()).toBe('');
  // The next poll is asked while the back end is away and hangs.
  await vi.advanceTimersByTimeAsync(2_000);
  expect(s.signals).toHaveLength(2);
  s.trading.drop();
  expect(reason()).toBe('Trading feed must be connected before placing orders');
  expect(marketDataStore.getState().connection.interactive.status).toBe('Local socket disconnected');
  await vi.advanceTimersByTimeAsync(RECONNECT_DELAY_MS);
  s.later(REST_UP);
  const loadsBefore = s.calls.filter((c) => c === 'orders').length;
  s.trading.reopen();
  expect(s.signals[1]?.aborted).toBe(true);
  // No timer has to run: the new poll and the book load start on the reconnect itself.
  await vi.advanceTimersByTimeAsync(0);
  expect(s.calls.filter((c) => c === 'orders').length).toBe(loadsBefore + 1);
  expect(reason()).toBe('');
  expect(ordersStore.getState().orders['7']?.status).toBe('OPEN');
});

it('keeps orders allowed when a stale health reply lands after the stream said synced', async () => {
  let answerHealth!: (h: TradingHealth) => void;
  const s = start([]);
  s.api.getTradingHealth = () => new Promise((resolve) => (answerHealth = resolve));
  s.trading.open('ws://t');
  // The socket's own snapshot: the order feed is up and the book is synced.
  s.trading.send('connection_status', { connected: true, status: 'Connected' });
  s.trading.send('sync_status', { synced: true, synchronizing: false, error: '' });
  expect(reason()).toBe('');
  // The health poll asked before the back end recovered answers only now.
  answerHealth({ connected: false, snapshot_mode: 'stream' });
  await vi.advanceTimersByTimeAsync(0);
  expect(reason()).toBe('');
  expect(marketDataStore.getState().connection.interactive).toMatchObject({ connected: true, synced: true });
});

it('holds a Kotak page connected before its order feed until health says the feed is up', async () => {
  const down: TradingHealth = { connected: false, snapshot_mode: 'rest' };
  const s = start([down, down]);
  s.trading.open('ws://t');
  // The stream's own word does not open the gate in this mode: health does.
  s.trading.send('connection_status', { connected: true, status: 'Connected' });
  await vi.advanceTimersByTimeAsync(0);
  expect(reason()).toBe('Trading feed must be connected before placing orders');
  await vi.advanceTimersByTimeAsync(2_000);
  expect(reason()).toBe('Trading feed must be connected before placing orders');
  expect(s.calls).not.toContain('orders');
  s.later(REST_UP);
  await vi.advanceTimersByTimeAsync(2_000);
  expect(s.calls).toContain('orders');
  expect(s.calls).toContain('positions');
  expect(reason()).toBe('');
});

it.each([
  ['rest', REST_UP, [] as [string, unknown][]],
  ['stream', STREAM_UP, [
    ['connection_status', { connected: true, status: 'Connected' }],
    ['sync_status', { synced: true, synchronizing: false, error: '' }],
  ] as [string, unknown][]],
])('a market-feed blip does not block orders (%s mode)', async (_mode, health, snapshot) => {
  const s = start([]);
  s.later(health);
  s.trading.open('ws://t');
  for (const [event, data] of snapshot) s.trading.send(event, data);
  s.market.open('ws://m');
  await vi.advanceTimersByTimeAsync(0);
  expect(reason()).toBe('');
  s.market.send('connection_status', { connected: false, status: 'Disconnected' });
  s.market.drop();
  expect(marketDataStore.getState().connection.market.connected).toBe(false);
  expect(reason()).toBe('');
  await vi.advanceTimersByTimeAsync(RECONNECT_DELAY_MS);
  s.market.reopen();
  await vi.advanceTimersByTimeAsync(4_000);
  expect(reason()).toBe('');
});

it('a lost sync on the stream blocks with its error until the stream reports synced again', async () => {
  const s = start([]);
  s.trading.open('ws://t');
  s.trading.send('connection_status', { connected: true, status: 'Connected' });
  s.trading.send('sync_status', { synced: false, synchronizing: false, error: 'Unable to read positions' });
  expect(reason()).toBe('Unable to read positions');
  s.trading.send('sync_status', { synced: false, synchronizing: true, error: '' });
  expect(reason()).toBe('Positions must be synchronized before placing orders');
  s.trading.send('sync_status', { synced: true, synchronizing: false, error: '' });
  expect(reason()).toBe('');
});
