// @vitest-environment node
import { commonExchange, postOrders, type OrderLeg } from '@/terminal/api/post-orders';

it.each([
  ['nse_fo', 'NFO'],
  ['bse_fo', 'BFO'],
  ['NSE_FO', 'NFO'],
  ['nse_cm', 'NSE'],
  ['NFO', 'NFO'],
  ['BFO', 'BFO'],
  ['', ''],
])('the exchange %j is sent as %j', (given, sent) => {
  expect(commonExchange(given)).toBe(sent);
});

it('sends every leg of a batch in the common vocabulary', async () => {
  const bodies: unknown[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (_url: string, init: RequestInit) => {
      bodies.push(JSON.parse(String(init.body)));
      return new Response(JSON.stringify({ success: true, data: { total: 2, succeeded: 2, failed: 0, results: [] } }), { status: 200 });
    }),
  );
  const leg = (exchange: string): OrderLeg => ({
    exchange,
    instrument_token: 61304,
    transaction_type: 'SELL',
    product: 'NRML',
    order_type: 'MARKET',
    quantity: 75,
    validity: 'DAY',
  });
  await postOrders([leg('nse_fo'), leg('bse_fo')]);
  expect(bodies).toEqual([{ orders: [leg('NFO'), leg('BFO')] }]);
  vi.unstubAllGlobals();
});
