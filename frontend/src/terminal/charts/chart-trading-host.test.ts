import { resetBrokerConnectionForTests, setBrokerConnection } from '@/shared/api/broker-connection';
import { defaultTradingSettings } from '@/shared/settings/trading-settings';
import { buildSnapshot, executeChartAction, openOptionPositions } from '@/terminal/charts/chart-trading-host';

const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

const settings = { ...defaultTradingSettings(), userId: 'AB1234', chartTradingEnabled: true };
const rows = [
  { exchange: 'NFO', instrument_token: 111, tradingsymbol: 'NIFTY26D2424000CE', product: 'NRML', quantity: -75, average_price: 120, last_price: 110, pnl: 750 },
  { exchange: 'NFO', instrument_token: 112, tradingsymbol: 'NIFTY26D2424000PE', product: 'NRML', quantity: 0 },
  { exchange: 'NSE', instrument_token: 5, tradingsymbol: 'INFY', product: 'CNC', quantity: 10 },
  { exchange: 'BFO', instrument_token: 9, tradingsymbol: 'SENSEX26D80000CE', product: 'MIS', quantity: 20 },
];

function inputs(over = {}) {
  return {
    ownerId: 'owner-1',
    broker: 'zerodha',
    settings,
    tradingConnected: true,
    tradingSynced: true,
    quotesLive: true,
    positions: openOptionPositions(rows),
    pendingOrders: [],
    ...over,
  };
}

it('keeps only the open NFO and BFO positions', () => {
  expect(openOptionPositions(rows).map((p) => [p.instrument_token, p.quantity])).toEqual([
    [111, -75],
    [9, 20],
  ]);
});

const noAccount = { ...settings, userId: '' };
it.each([
  ['connected and synchronised', {}, true, settings],
  ['the trading feed down', { tradingConnected: false }, false, settings],
  ['positions not synchronised', { tradingSynced: false }, false, settings],
  ['no account yet', { settings: noAccount }, false, noAccount],
])('is ready only with the account known and the trading stream synchronised: %s', (_n, over, ready, used) => {
  const s = buildSnapshot(inputs(over), 4);
  expect(s.ready).toBe(ready);
  expect(s.scope).toEqual({ ownerId: 'owner-1', userId: used.userId, generation: 'zerodha' });
  expect(s.revision).toBe(4);
  expect(s.context).toBe(JSON.stringify(used));
});

describe('executing', () => {
  const posted: unknown[] = [];
  let reply: Response;
  beforeEach(() => {
    posted.length = 0;
    resetBrokerConnectionForTests();
    setBrokerConnection('zerodha', { port: 4100, token: 't' });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    reply = json({ total: 1, succeeded: 1, failed: 0, results: [] });
    vi.stubGlobal(
      'fetch',
      vi.fn(async (_url: string, init?: RequestInit) => {
        posted.push(JSON.parse(String(init?.body)));
        return reply;
      }),
    );
  });

  it('closes the open position with an exit order of the opposite side', async () => {
    await executeChartAction({ type: 'close', instrument_token: 111 }, buildSnapshot(inputs(), 1), settings);
    expect(posted).toEqual([
      {
        orders: [
          expect.objectContaining({
            exchange: 'NFO',
            instrument_token: 111,
            transaction_type: 'BUY',
            quantity: 75,
            order_type: 'MARKET',
            product: 'NRML',
            exit_position: true,
          }),
        ],
      },
    ]);
  });

  it.each([
    ['a close without a position', { type: 'close', instrument_token: 4 }, 'No open position to close for this chart.'],
    ['an incomplete order', { type: 'market', instrument_token: 111 }, 'The chart order is incomplete.'],
    ['an action this terminal lacks', { type: 'review_pending' }, 'This chart action is not available in this terminal.'],
  ])('refuses %s', async (_n, action, text) => {
    await expect(executeChartAction(action as never, buildSnapshot(inputs(), 1), settings)).rejects.toThrow(text);
    expect(posted).toEqual([]);
  });

  it('fails with "Chart trading is unavailable" when not ready', async () => {
    await expect(
      executeChartAction({ type: 'close', instrument_token: 111 }, buildSnapshot(inputs({ tradingSynced: false }), 1), settings),
    ).rejects.toThrow('Chart trading is unavailable');
  });

  it('reports the refusal of a placed slice', async () => {
    reply = json({ total: 1, succeeded: 0, failed: 1, results: [{ error: 'Insufficient margin for this order.' }] });
    await expect(
      executeChartAction(
        { type: 'market', instrument_token: 111, exchange: 'NFO', transaction_type: 'SELL', quantity: 75 },
        buildSnapshot(inputs(), 1),
        settings,
      ),
    ).rejects.toThrow('Insufficient margin for this order.');
  });
});
