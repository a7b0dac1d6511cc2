import { act, render } from '@testing-library/react';
import { resetBrokerConnectionForTests, setBrokerConnection } from '@/shared/api/broker-connection';
import { SettingsProvider } from '@/shared/settings/settings-provider';
import { marketData } from '@/shared/stores/market-data';
import { orders } from '@/shared/stores/orders';
import { ChartTradingHost } from '@/terminal/charts/chart-trading-host';
import { mainOwnerId } from '@/terminal/charts/ids';
import { chartConnection, createBridgeClient } from '@/terminal/charts/trading-bridge';

// The host as the terminal starts it, and a chart window's client over the browser's broadcast
// channel: the window mirrors the terminal's snapshot and its readiness.

beforeEach(() => {
  resetBrokerConnectionForTests();
  setBrokerConnection('zerodha', { port: 4100, token: 't' });
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}', { status: 200 })));
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

it('publishes its snapshot to a chart window, which follows the trading stream becoming ready', async () => {
  window.localStorage.setItem('broker:zerodha:tradingSettings', JSON.stringify({ chartTradingEnabled: true }));
  orders.mergeServerPositions([{ exchange: 'NFO', instrument_token: 111, tradingsymbol: 'X', product: 'NRML', quantity: 75 }], 1);
  const { unmount } = render(
    <SettingsProvider authenticatedUserId={null}>
      <ChartTradingHost />
    </SettingsProvider>,
  );
  expect(chartConnection.getState()).toMatchObject({ online: true, snapshot: { ready: false } });

  const client = createBridgeClient({ ownerId: mainOwnerId(), ownerTarget: 'main', senderId: 'chart-77' })!;
  await vi.waitFor(() => expect(client.current().online).toBe(true));
  expect(client.current().snapshot).toMatchObject({
    scope: { ownerId: mainOwnerId(), generation: 'zerodha' },
    enabled: true,
    ready: false,
    positions: [expect.objectContaining({ instrument_token: 111, quantity: 75 })],
  });
  await expect(client.dispatch({ type: 'close', instrument_token: 111 })).rejects.toThrow(
    'Wait for the main terminal to synchronize',
  );

  act(() =>
    marketData.updateConnectionStatus((prev) => ({
      ...prev,
      interactive: { connected: true, status: 'Connected', synced: true },
    })),
  );
  await vi.waitFor(() => expect(client.current().snapshot?.revision).toBeGreaterThan(1));
  // Without a bound account the snapshot is still not ready.
  expect(client.current().snapshot?.ready).toBe(false);
  client.dispose();
  unmount();
  expect(chartConnection.getState().online).toBe(false);
});
