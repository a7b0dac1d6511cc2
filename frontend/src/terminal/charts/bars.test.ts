import { bucketPoints, bucketStart, foldPrice, istDate } from '@/terminal/charts/bars';
import { cprLevels } from '@/terminal/charts/instrument-chart';
import { withLayout, newTab, paneCount } from '@/terminal/charts/chart-views';

const at = (h: number, m: number, s = 0) => Date.UTC(2026, 11, 16, h, m, s); // UTC
const nifty = { instrumentId: 1, underlying: 'NIFTY', optionType: 'SPOT' as const, strike: 'SPOT' as const };

it('buckets in Indian time: 03:46:30 UTC is the 09:16 IST minute; days start at IST midnight', () => {
  expect(bucketStart(at(3, 46, 30), 60)).toBe(Date.UTC(2026, 11, 16, 9, 16) / 1000);
  expect(bucketStart(at(19, 0), 86_400)).toBe(Date.UTC(2026, 11, 17) / 1000);
  expect(istDate(at(19, 0))).toBe('2026-12-17');
  expect(istDate(at(18, 29))).toBe('2026-12-16');
});

it('extends the last candle, opens a new one and drops a late price', () => {
  const first = foldPrice(null, at(3, 46, 1), 100, 60)!;
  const higher = foldPrice(first, at(3, 46, 20), 104, 60)!;
  const lower = foldPrice(higher, at(3, 46, 40), 98, 60)!;
  expect(lower).toEqual({ time: first.time, open: 100, high: 104, low: 98, close: 98 });
  const next = foldPrice(lower, at(3, 47, 0), 99, 60)!;
  expect(next).toEqual({ time: first.time + 60, open: 99, high: 99, low: 99, close: 99 });
  expect(foldPrice(next, at(3, 46, 59), 101, 60)).toBeNull();
  expect(foldPrice(next, at(3, 47, 5), 0, 60)).toBeNull();
});

it('keeps the last value of each bucket in time order', () => {
  const pts = bucketPoints(
    [
      { at: at(4, 0, 7), value: 3 },
      { at: at(4, 0, 1), value: 1 },
      { at: at(4, 0, 4), value: 2 },
    ],
    5,
  );
  expect(pts.map((p) => p.value)).toEqual([2, 3]);
});

it('lists the CPR levels top to bottom and skips missing ones', () => {
  const levels = cprLevels({ success: true, cpr: { pp: 2, tc: 3, bc: 1, r1: 4, r2: null, r3: 6, s1: 0.5, s2: 0.25, s3: 0.1 } });
  expect(levels.map((l) => l.title)).toEqual(['R3', 'R1', 'TC', 'PP', 'BC', 'S1', 'S2', 'S3']);
  expect(cprLevels({ success: true, cpr: null, message: 'No previous trading-day candle available' })).toEqual([]);
});

it('a layout change adds panes of the active instrument and keeps panes beyond the count', () => {
  const tab = newTab(nifty);
  const grid = withLayout(tab, 'grid');
  expect(grid.panes).toHaveLength(4);
  expect(grid.panes.every((p) => p.instrument === nifty)).toBe(true);
  const back = withLayout({ ...grid, activePaneId: grid.panes[3]!.id }, 'single');
  expect(back.panes).toHaveLength(4);
  expect(back.activePaneId).toBe(grid.panes[0]!.id);
  expect([paneCount('single'), paneCount('grid'), paneCount('split'), paneCount('other')]).toEqual([1, 4, 2, 2]);
});
