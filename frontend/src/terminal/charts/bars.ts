import type { Bar, LinePoint } from '@/terminal/charts/price-chart';
import { chartSeconds, IST_OFFSET_SECONDS } from '@/terminal/charts/instrument';

// Folding live prices into the series a chart already shows. The chart library refuses an update
// earlier than its last point, so a late price is dropped here.

/** The bucket start (chart seconds) of an instant for buckets of `seconds`, aligned to Indian time. */
export function bucketStart(utcMillis: number, seconds: number): number {
  const t = chartSeconds(utcMillis);
  return t - (t % seconds);
}

/** The bar after a trade at `price`: the last bar extended, a new bar, or null for a late price. */
export function foldPrice(last: Bar | null, utcMillis: number, price: number, seconds: number): Bar | null {
  if (!Number.isFinite(price) || price <= 0) return null;
  const time = bucketStart(utcMillis, seconds);
  if (last && time < last.time) return null;
  if (last && time === last.time) {
    return { time, open: last.open, high: Math.max(last.high, price), low: Math.min(last.low, price), close: price };
  }
  return { time, open: price, high: price, low: price, close: price };
}

/** The line point after a value: the last bucket's value replaced, a new point, or null when late. */
export function foldValue(last: LinePoint | null, utcMillis: number, value: number, seconds: number): LinePoint | null {
  if (!Number.isFinite(value)) return null;
  const time = bucketStart(utcMillis, seconds);
  if (last && time < last.time) return null;
  return { time, value };
}

/** Points bucketed: the last value of each bucket, in time order. */
export function bucketPoints(points: { at: number; value: number }[], seconds: number): LinePoint[] {
  const out: LinePoint[] = [];
  for (const p of [...points].sort((a, b) => a.at - b.at)) {
    const next = foldValue(out.at(-1) ?? null, p.at, p.value, seconds);
    if (!next) continue;
    if (out.length && out.at(-1)!.time === next.time) out[out.length - 1] = next;
    else out.push(next);
  }
  return out;
}

/** The Indian calendar date of an instant, "YYYY-MM-DD". */
export function istDate(utcMillis: number): string {
  return new Date(utcMillis + IST_OFFSET_SECONDS * 1000).toISOString().slice(0, 10);
}
