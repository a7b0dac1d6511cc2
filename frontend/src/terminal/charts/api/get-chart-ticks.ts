import { z } from 'zod';
import { apiClient } from '@/shared/api/client';
import { parseReply } from '@/shared/api/reply-schema';

const TicksReply = z.object({ success: z.literal(true), data: z.array(z.unknown()) });

export interface RecordedTick {
  at: number;
  price: number;
}

const Instant = z.union([z.string(), z.number()]).nullable().optional();

// The back ends record ticks in two forms, passed on as they stored them: the stored tick record
// (`last_price` with the exchange's or the last trade's time), or a point of `price` at `timestamp`.
const StoredTick = z.object({ last_price: z.number(), exchange_timestamp: Instant, last_trade_time: Instant });
const TickPoint = z.object({ price: z.number().nullable(), timestamp: Instant });

function instant(v: string | number | null | undefined): number | null {
  if (typeof v === 'number' && Number.isFinite(v)) return v > 1e11 ? v : v * 1000;
  if (typeof v === 'string') {
    const t = Date.parse(v);
    return Number.isFinite(t) ? t : null;
  }
  return null;
}

function readTick(raw: unknown): RecordedTick | null {
  const stored = StoredTick.safeParse(raw);
  if (stored.success) {
    const at = instant(stored.data.exchange_timestamp) ?? instant(stored.data.last_trade_time);
    return at !== null && stored.data.last_price > 0 ? { at, price: stored.data.last_price } : null;
  }
  const point = TickPoint.safeParse(raw);
  if (point.success && point.data.price !== null) {
    const at = instant(point.data.timestamp);
    return at !== null && point.data.price > 0 ? { at, price: point.data.price } : null;
  }
  return null;
}

/** GET /api/market/chart/ticks/:token?date=: the recorded ticks of one Indian day. */
export async function getChartTicks(token: number, date: string): Promise<RecordedTick[]> {
  const { data } = await apiClient.get<unknown>(`/api/market/chart/ticks/${token}`, { params: { date } });
  const out: RecordedTick[] = [];
  for (const raw of parseReply(TicksReply, data, 'tick history').data) {
    const tick = readTick(raw);
    if (tick) out.push(tick);
  }
  return out;
}
