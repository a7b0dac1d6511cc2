import { getChartOhlc } from '@/terminal/charts/api/get-chart-ohlc';
import { getChartTicks } from '@/terminal/charts/api/get-chart-ticks';
import { getCpr } from '@/terminal/charts/api/get-cpr';
import { fakeApi } from '@/testing/fake-api';
// Recorded from the Kotak back end's ticks route (an option of the fake Kotak's chain).
import kotakTicks from '@/terminal/charts/api/fixtures/kotak-chart-ticks.json';

afterEach(() => vi.unstubAllGlobals());

describe('recorded ticks', () => {
  it('reads the points of the Kotak ticks route', async () => {
    const sent = fakeApi({ 'GET /api/market/chart/ticks/35001': { body: kotakTicks } });
    const ticks = await getChartTicks(35001, '2026-12-18');
    expect(sent[0]!.query.get('date')).toBe('2026-12-18');
    const points = kotakTicks.data.filter((p) => typeof p.price === 'number' && p.price > 0);
    expect(points.length).toBeGreaterThan(2);
    expect(ticks).toHaveLength(points.length);
    expect(ticks[0]).toEqual({ at: Date.parse(points[0]!.timestamp), price: points[0]!.price });
    expect(ticks.at(-1)).toEqual({ at: Date.parse(points.at(-1)!.timestamp), price: points.at(-1)!.price });
  });

  it('reads stored tick records and leaves out points without a price or a time', async () => {
    fakeApi({
      'GET /api/market/chart/ticks/256265': {
        body: {
          success: true,
          data: [
            { last_price: 24001.5, exchange_timestamp: 1797562800 },
            { last_price: 24002, last_trade_time: '2026-12-18T03:45:01+00:00' },
            { timestamp: '2026-12-18T03:45:02+00:00', price: 24003.25, qty: null },
            { timestamp: '2026-12-18T03:45:03+00:00', price: null, qty: null },
            { timestamp: 'later', price: 24004 },
            { last_price: 0, exchange_timestamp: 1797562804 },
          ],
        },
      },
    });
    expect(await getChartTicks(256265, '2026-12-18')).toEqual([
      { at: 1797562800_000, price: 24001.5 },
      { at: Date.parse('2026-12-18T03:45:01+00:00'), price: 24002 },
      { at: Date.parse('2026-12-18T03:45:02+00:00'), price: 24003.25 },
    ]);
  });
});

describe('a refusal answered with status 200', () => {
  it.each([
    [
      'candles',
      'GET /api/market/chart/ohlc/26000',
      () => getChartOhlc(26000, '2026-12-14', '2026-12-18', 1),
      'No unambiguous Kotak instrument found for historical candles',
    ],
    ['ticks', 'GET /api/market/chart/ticks/26000', () => getChartTicks(26000, '2026-12-18'), 'Storage unavailable'],
    ['CPR levels', 'GET /api/market/cpr/NIFTY', () => getCpr('NIFTY'), 'Unsupported CPR index'],
  ])('shows the back end’s own text for %s', async (_what, route, load, text) => {
    fakeApi({ [route]: { body: { error: text, success: false } } });
    await expect(load()).rejects.toThrow(new Error(text));
  });

  it('still calls a reply that cannot be read malformed', async () => {
    fakeApi({ 'GET /api/market/chart/ohlc/26000': { body: { success: false } } });
    await expect(getChartOhlc(26000, '2026-12-14', '2026-12-18', 1)).rejects.toThrow(
      "The local API's chart history reply was malformed.",
    );
  });
});
