import { render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { resetBrokerConnectionForTests } from '@/shared/api/broker-connection';
import { SettingsProvider } from '@/shared/settings/settings-provider';
import { installFakeBridge } from '@/testing/fake-bridge';
import { FakeWebSocket } from '@/testing/fake-websocket';
import { BrokerGate } from '@/desktop-shell/components/broker-gate';
import { ApplicationShell } from '@/app/shell/application-shell';

// The chart library draws on a canvas jsdom does not have; the chart here records what it is given.
const drawn = vi.hoisted(() => ({ bars: [] as unknown[], levels: [] as unknown[] }));
vi.mock('@/terminal/charts/price-chart', () => ({
  createPriceChart: () => ({
    setBars: (b: unknown[]) => drawn.bars.push(...b),
    updateBar: () => {},
    setPoints: () => {},
    updatePoint: () => {},
    setLevels: (l: unknown[]) => drawn.levels.splice(0, drawn.levels.length, ...l),
    remove: () => {},
  }),
}));

const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } });
const CHART_URL =
  '/chart-window?instrumentId=256265&underlying=NIFTY&optionType=SPOT&strike=SPOT&ownerId=owner-1&ownerTarget=main&workspaceId=chart-1a2b';

let ohlcReply: unknown;
const requested: string[] = [];

beforeEach(() => {
  drawn.bars.length = 0;
  drawn.levels.length = 0;
  requested.length = 0;
  resetBrokerConnectionForTests();
  window.history.replaceState(null, '', CHART_URL);
  vi.spyOn(console, 'error').mockImplementation(() => {});
  ohlcReply = {
    success: true,
    data: [
      { timestamp: Date.UTC(2026, 11, 15, 3, 45), open: 24000, high: 24010, low: 23990, close: 24005, volume: 10, oi: null },
      { timestamp: Date.UTC(2026, 11, 15, 3, 46), open: 24005, high: 24020, low: 24001, close: 24018, volume: 12, oi: null },
    ],
  };
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: RequestInit) => {
      requested.push(`${url} ${new Headers(init?.headers).get('X-Halvex-Session')}`);
      if (url.includes('/api/market/status')) return json({ logged_in: true, ws_connected: true });
      if (url.includes('/api/market/master/status')) return json({ exists: true });
      if (url.includes('/api/market/chart/ohlc/256265')) return json(ohlcReply);
      if (url.includes('/api/market/cpr/NIFTY'))
        return json({
          success: true,
          source_date: '2026-12-15',
          cpr: { pp: 24000, tc: 24010, bc: 23990, r1: 24050, r2: 24100, r3: 24150, s1: 23950, s2: 23900, s3: 23850 },
        });
      return json({ success: true });
    }),
  );
  vi.stubGlobal('WebSocket', FakeWebSocket);
});

function renderChartWindow(label: string, connection: { port: number; token: string } | null) {
  installFakeBridge(
    {
      broker_info: () => ({ active: 'zerodha', profiles: [{ broker: 'zerodha', status: 'saved' }], selection_error: null, connection }),
    },
    label,
  );
  const gate = { status: { logged_in: true, credentials_configured: true, user_id: 'AB1234' }, error: '', retry: async () => {} };
  render(
    <BrokerGate>
      <MemoryRouter initialEntries={[CHART_URL]}>
        <SettingsProvider authenticatedUserId="AB1234">
          <ApplicationShell gate={gate} />
        </SettingsProvider>
      </MemoryRouter>
    </BrokerGate>,
  );
}

it('a chart window with the connection passes the gate and draws candles with the CPR levels', async () => {
  renderChartWindow('chart-1a2b', { port: 4100, token: 'tok' });
  expect(await screen.findByRole('tab', { name: 'NIFTY SPOT' })).toBeInTheDocument();
  expect(
    await screen.findByText(
      'CPR from 2026-12-15: R3 24150.00 · R2 24100.00 · R1 24050.00 · TC 24010.00 · PP 24000.00 · BC 23990.00 · S1 23950.00 · S2 23900.00 · S3 23850.00',
    ),
  ).toBeInTheDocument();
  await screen.findByText('2 candles');
  // 09:15 and 09:16 in Indian time, as the chart's axis reads them.
  expect(drawn.bars).toEqual([
    { time: Date.UTC(2026, 11, 15, 9, 15) / 1000, open: 24000, high: 24010, low: 23990, close: 24005 },
    { time: Date.UTC(2026, 11, 15, 9, 16) / 1000, open: 24005, high: 24020, low: 24001, close: 24018 },
  ]);
  await waitFor(() => expect(drawn.levels).toHaveLength(9));
  expect(drawn.levels).toContainEqual({ title: 'PP', price: 24000 });
  expect(requested.some((r) => r.startsWith('http://127.0.0.1:4100/api/market/chart/ohlc/256265?') && r.endsWith(' tok'))).toBe(true);
  expect(screen.getByRole('status')).toHaveTextContent('Keep the main terminal open and connected');
});

it('a window without the connection stays on onboarding', async () => {
  renderChartWindow('chart-1a2b', null);
  expect(await screen.findByText('Choose a broker and enter your API credentials to get started.')).toBeInTheDocument();
  expect(screen.queryByRole('tab')).toBeNull();
});

it('a malformed history reply is an error beside the chart, not a broken page', async () => {
  ohlcReply = { success: true, data: [{ timestamp: 'yesterday' }] };
  renderChartWindow('chart-1a2b', { port: 4100, token: 'tok' });
  expect(await screen.findByText("The local API's chart history reply was malformed.")).toBeInTheDocument();
  expect(screen.getByRole('tab', { name: 'NIFTY SPOT' })).toBeInTheDocument();
});
