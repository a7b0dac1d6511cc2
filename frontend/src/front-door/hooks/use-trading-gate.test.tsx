import { act, renderHook } from '@testing-library/react';
import { marketData } from '@/shared/stores/market-data';
import type { FeedSyncApi } from '@/front-door/lib/feed-sync';
import { useTradingGate } from '@/front-door/hooks/use-trading-gate';
import { fakeStream } from '@/testing/fake-stream';


const api: FeedSyncApi = {
  getTradingHealth: async () => ({ connected: true, snapshot_mode: 'stream' }),
  getMarketStatus: async () => ({ ws_connected: true }),
  getOrders: async () => ({ success: true, orders: [] }),
  getPositions: async () => ({ success: true, data: [] }),
};

beforeEach(() => {
  vi.useFakeTimers();
  marketData.reset();
});
afterEach(() => vi.useRealTimers());

it('re-renders with the gate reason as the trading stream moves, and lets go on unmount', async () => {
  const trading = fakeStream();
  const market = fakeStream();
  const { result, unmount } = renderHook(() => useTradingGate(trading.subscribe, market.subscribe, api));
  expect(result.current.reason).toBe('Trading feed must be connected before placing orders');
  await act(async () => {
    trading.emit('ws_status', { connected: true, status: 'Connected' });
    trading.emit('connection_status', { connected: true, status: 'Connected' });
  });
  expect(result.current.reason).toBe('Positions must be synchronized before placing orders');
  await act(async () => trading.emit('sync_status', { synced: true, synchronizing: false, error: '' }));
  expect(result.current.reason).toBe('');
  expect(result.current.status).toMatchObject({ connected: true, status: 'Connected', synced: true });
  await act(async () => trading.emit('ws_status', { connected: false, status: 'Disconnected' }));
  expect(result.current.reason).toBe('Trading feed must be connected before placing orders');
  unmount();
  expect(trading.count() + market.count()).toBe(0);
});
