import { livePrices } from '@/shared/stores/live-prices';
import { orders } from '@/shared/stores/orders';
import { bucketSamples, createMtmSampler } from '@/terminal/trading/mtm-sampler';
import { positionMtm, totalMtm } from '@/terminal/trading/position-mtm';

const short = { exchange_instrument_id: 240001, net_qty: -65, buy_amount: 0, sell_amount: 6500, multiplier: 1, mtm: 325 };
const closed = { exchange_instrument_id: 240002, net_qty: 0, buy_amount: 5000, sell_amount: 5600, multiplier: 1, mtm: 600 };

afterEach(() => {
  livePrices.clear();
  orders.reset();
});

it.each([
  ['with a live price: cash flow plus the open quantity at that price', short, 90, 650],
  ['without one: the back end figure', short, undefined, 325],
  ['of a closed position: its booked result', closed, 120, 600],
])('MTM %s', (_, row, price, mtm) => {
  expect(positionMtm(row, price)).toBe(mtm);
});

it('totals the positions at their live prices', () => {
  livePrices.setPrice(240001, 110);
  expect(totalMtm([short, closed], (t) => livePrices.getPrice(t))).toBe(6500 - 65 * 110 + 600);
});

it('samples once a second, one sample per second, and buckets samples by time frame', () => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-12-16T04:00:00.400Z'));
  orders.mergeServerPositions([short]);
  let value = 100;
  const sampler = createMtmSampler(() => value);
  const seen: number[] = [];
  sampler.subscribe((s) => seen.push(s.value));
  sampler.start();
  vi.advanceTimersByTime(1000);
  value = 150;
  vi.advanceTimersByTime(1000);
  sampler.sample(Date.parse('2026-12-16T04:00:02.900Z'));
  sampler.stop();
  vi.advanceTimersByTime(5000);
  vi.useRealTimers();
  const t0 = Date.parse('2026-12-16T04:00:01Z') / 1000;
  expect(sampler.samples()).toEqual([
    { time: t0, value: 100 },
    { time: t0 + 1, value: 150 },
  ]);
  expect(seen).toEqual([100, 150, 150]);
  expect(bucketSamples([{ time: 60, value: 1 }, { time: 61, value: 2 }, { time: 120, value: 3 }], 60)).toEqual([
    { time: 60, value: 2 },
    { time: 120, value: 3 },
  ]);
});
