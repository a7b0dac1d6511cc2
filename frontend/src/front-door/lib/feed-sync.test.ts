// @vitest-environment node
import { marketData, marketDataStore, INITIAL_CONNECTION } from '@/shared/stores/market-data';
import { orders, ordersStore } from '@/shared/stores/orders';
import { startFeedSync, SYNC_FAILED, type FeedSyncApi, type SyncStatus } from '@/front-door/lib/feed-sync';
import { fakeStream } from '@/testing/fake-stream';


function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const order = (id: string, status: string) => ({ order_id: id, status, quantity: 65 });

function setup(api: Partial<FeedSyncApi>) {
  const trading = fakeStream();
  const market = fakeStream();
  const reports: SyncStatus[] = [];
  const calls: string[] = [];
  const full: FeedSyncApi = {
    getTradingHealth: async () => ({ connected: true, snapshot_mode: 'stream' }),
    getMarketStatus: async () => ({ ws_connected: true }),
    getOrders: async () => ({ success: true, orders: [] }),
    getPositions: async () => ({ success: true, data: [], positions_revision: 1 }),
    ...api,
  };
  const traced: FeedSyncApi = {
    getTradingHealth: () => (calls.push('health'), full.getTradingHealth()),
    getMarketStatus: () => (calls.push('market'), full.getMarketStatus()),
    getOrders: () => (calls.push('orders'), full.getOrders()),
    getPositions: () => (calls.push('positions'), full.getPositions()),
  };
  const stop = startFeedSync(trading.subscribe, market.subscribe, (s) => reports.push(s), traced);
  return { trading, market, reports, calls, stop };
}

beforeEach(() => {
  vi.useFakeTimers();
  orders.reset();
  marketData.reset();
});
afterEach(() => vi.useRealTimers());

it('never loads orders or positions over HTTP for a streamed back end', async () => {
  const s = setup({ getTradingHealth: async () => ({ connected: true, snapshot_mode: 'stream' }) });
  s.trading.emit('ws_status', { connected: true, status: 'Connected' });
  await vi.advanceTimersByTimeAsync(10_000);
  expect(s.calls.filter((c) => c === 'health').length).toBeGreaterThanOrEqual(4);
  expect(s.calls).not.toContain('orders');
  expect(s.calls).not.toContain('positions');
  s.stop();
});

it('with a REST snapshot, applies stream updates captured during the load after the merge', async () => {
  const book = deferred<{ success: boolean; orders: unknown[] }>();
  const s = setup({
    getTradingHealth: async () => ({ connected: true, snapshot_mode: 'rest' }),
    getOrders: () => book.promise,
    getPositions: async () => ({ success: true, data: [{ id: 'server' }], positions_revision: 5 }),
  });
  s.trading.emit('ws_status', { connected: true, status: 'Connected' });
  await vi.advanceTimersByTimeAsync(2_000);
  expect(s.calls).toContain('orders');
  s.trading.emit('order', order('1', 'COMPLETE'));
  s.trading.emit('order', { nonsense: true });
  s.trading.emit('position', { positions: [{ id: 'stale' }], revision: 5 });
  book.resolve({ success: true, orders: [order('1', 'OPEN'), order('2', 'OPEN')] });
  await vi.advanceTimersByTimeAsync(0);
  const st = ordersStore.getState();
  expect(st.orders['1']?.status).toBe('COMPLETE');
  expect(st.orders['2']?.status).toBe('OPEN');
  expect(st.positions).toEqual([{ id: 'server' }]);
  expect(s.reports.at(-1)).toEqual({ synced: true, synchronizing: false, error: '' });
  expect(marketDataStore.getState().connection.interactive).toEqual({
    connected: true,
    status: 'Connected',
    synced: true,
    synchronizing: false,
    error: '',
  });
  // Synced: later polls do not reload.
  const loads = s.calls.filter((c) => c === 'orders').length;
  await vi.advanceTimersByTimeAsync(6_000);
  expect(s.calls.filter((c) => c === 'orders').length).toBe(loads);
  s.stop();
});

it('applies a captured position update with a newer revision', async () => {
  const positions = deferred<{ success: boolean; data: unknown[]; positions_revision: number }>();
  const s = setup({
    getTradingHealth: async () => ({ connected: true, snapshot_mode: 'rest' }),
    getPositions: () => positions.promise,
  });
  s.trading.emit('ws_status', { connected: true, status: 'Connected' });
  await vi.advanceTimersByTimeAsync(2_000);
  s.trading.emit('position', { positions: [{ id: 'newer' }], revision: 8 });
  positions.resolve({ success: true, data: [{ id: 'server' }], positions_revision: 7 });
  await vi.advanceTimersByTimeAsync(0);
  expect(ordersStore.getState().positions).toEqual([{ id: 'newer' }]);
  s.stop();
});

it('discards a health reply when the trading socket changed meanwhile', async () => {
  const health = deferred<{ connected: boolean; snapshot_mode: string }>();
  const s = setup({ getTradingHealth: () => health.promise });
  s.trading.emit('ws_status', { connected: true, status: 'Connected' });
  await vi.advanceTimersByTimeAsync(2_000);
  s.trading.emit('ws_status', { connected: true, status: 'Connected' });
  const before = s.reports.length;
  health.resolve({ connected: false, snapshot_mode: 'stream' });
  await vi.advanceTimersByTimeAsync(0);
  expect(s.reports.length).toBe(before);
  s.stop();
});

it('reports a failed load with the sync error and tries again on the next poll', async () => {
  let fail = true;
  const s = setup({
    getTradingHealth: async () => ({ connected: true, snapshot_mode: 'rest' }),
    getPositions: async () => (fail ? { success: false } : { success: true, data: [], positions_revision: 1 }),
  });
  s.trading.emit('ws_status', { connected: true, status: 'Connected' });
  await vi.advanceTimersByTimeAsync(2_000);
  expect(s.reports.at(-1)).toEqual({ synced: false, synchronizing: true, error: SYNC_FAILED });
  fail = false;
  await vi.advanceTimersByTimeAsync(2_000);
  expect(s.reports.at(-1)?.synced).toBe(true);
  s.stop();
});

it('reports the market feed from the status route only while the market socket is up', async () => {
  let up = true;
  const s = setup({ getMarketStatus: async () => ({ ws_connected: up }) });
  await vi.advanceTimersByTimeAsync(2_000);
  expect(s.calls).not.toContain('market');
  expect(marketDataStore.getState().connection.market).toEqual(INITIAL_CONNECTION.market);
  s.market.emit('ws_status', { connected: true, status: 'Connected' });
  await vi.advanceTimersByTimeAsync(2_000);
  expect(marketDataStore.getState().connection.market).toEqual({ connected: true, status: 'Connected' });
  up = false;
  await vi.advanceTimersByTimeAsync(2_000);
  expect(marketDataStore.getState().connection.market).toEqual({
    connected: false,
    status: 'Connecting to broker market feed',
  });
  s.stop();
  const calls = s.calls.length;
  await vi.advanceTimersByTimeAsync(10_000);
  expect(s.calls.length).toBe(calls);
});
