import { act, fireEvent, render, screen } from '@testing-library/react';
import { resetBrokerConnectionForTests } from '@/shared/api/broker-connection';
import { orders } from '@/shared/stores/orders';
import { fakeApi } from '@/testing/fake-api';
import { PayoffGraph, toLine } from '@/terminal/trading/payoff-graph';

// The chart library draws on a canvas, which the test page lacks: a recorder stands in for it so
// the test sees what the graph hands the chart.
const drawn = vi.hoisted(() => ({ series: [] as { title: string; data: unknown[] }[], removed: 0 }));
vi.mock('lightweight-charts', () => ({
  ColorType: { Solid: 'solid' },
  LineStyle: { Dashed: 2, Dotted: 1 },
  LineSeries: 'Line',
  createOptionsChart: () => ({
    addSeries: (_: unknown, opts: { title: string }) => {
      const s = { title: opts.title, data: [] as unknown[] };
      drawn.series.push(s);
      return { setData: (d: unknown[]) => (s.data = d), createPriceLine: () => {} };
    },
    timeScale: () => ({ fitContent: () => {} }),
    remove: () => (drawn.removed += 1),
  }),
}));

const reply = (pnl: number) => ({
  success: true,
  underlying: 'NIFTY',
  expiry: '2026-12-24',
  spot: 24010.25,
  range: { min: 23000, max: 25000 },
  expiry_payoff: [
    { price: 23900, pnl: pnl - 100 },
    { price: 24000, pnl },
    { price: 24100, pnl: pnl - 100 },
  ],
  today_payoff: [{ price: 24000, pnl: pnl / 2 }],
  legs: [{}, {}],
  greeks: null,
  booked_pnl: 0,
  warnings: [],
});

beforeEach(() => {
  resetBrokerConnectionForTests();
  orders.reset();
  drawn.series = [];
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

it('draws both curves with price on the horizontal axis and reloads when positions change', async () => {
  let pnl = 500;
  const sent = fakeApi({ 'GET /api/trading/payoff': () => ({ body: reply(pnl) }) });
  render(<PayoffGraph underlying="NIFTY" expiry="2026-12-24" />);
  expect(await screen.findByText('Spot 24010.25')).toBeInTheDocument();
  expect(sent[0]!.query.get('underlying')).toBe('NIFTY');
  expect(sent[0]!.query.get('expiry')).toBe('2026-12-24');
  // The chart is made in an effect, which may run just after the reply is on screen.
  const atExpiry = await vi.waitFor(() => {
    const s = drawn.series.find((d) => d.title === 'At expiry');
    if (!s) throw new Error('no chart yet');
    return s;
  });
  expect(atExpiry.data).toEqual([
    { time: 23900, value: 400 },
    { time: 24000, value: 500 },
    { time: 24100, value: 400 },
  ]);
  pnl = 800;
  act(() => orders.mergeServerPositions([{ trading_symbol: 'NIFTY26DEC24000CE', net_qty: -65 }], 2));
  await vi.waitFor(() => expect(atExpiry.data).toContainEqual({ time: 24000, value: 800 }));
});

it('shows a malformed reply as a sentence and keeps the last curves', async () => {
  let good = true;
  fakeApi({ 'GET /api/trading/payoff': () => ({ body: good ? reply(500) : { success: true, expiry_payoff: 'x' } }) });
  render(<PayoffGraph underlying="NIFTY" expiry={null} />);
  await screen.findByText('Spot 24010.25');
  good = false;
  fireEvent.click(screen.getByRole('button', { name: 'Refresh payoff' }));
  expect(await screen.findByRole('alert')).toHaveTextContent('The payoff reply could not be read; the previous data is kept.');
  expect(screen.getByTestId('payoff-chart')).toBeInTheDocument();
});

it('shows the back end refusal', async () => {
  fakeApi({ 'GET /api/trading/payoff': { status: 409, body: { success: false, error: 'Refresh positions before calculating payoff' } } });
  render(<PayoffGraph underlying="NIFTY" expiry={null} />);
  expect(await screen.findByRole('alert')).toHaveTextContent('Refresh positions before calculating payoff');
});

it('gives the chart strictly rising prices', () => {
  expect(toLine([{ price: 1, pnl: 1 }, { price: 1, pnl: 2 }, { price: 2, pnl: 3 }])).toEqual([
    { time: 1, value: 1 },
    { time: 2, value: 3 },
  ]);
});
