import { z } from 'zod';
import { apiClient } from '@/shared/api/client';
import { parseReply } from '@/shared/api/reply-schema';

const TicksReply = z.object({ success: z.literal(true), data: z.array(z.unknown()) });

export interface RecordedTick {
  at: number;
  price: number;
}

const Tick = z.object({
  last_price: z.number(),
  exchange_timestamp: z.union([z.string(), z.number()]).nullable().optional(),
  last_trade_time: z.union([z.string(), z.number()]).nullable().optional(),
});

function instant(v: string | number | null | undefined): number | null {
  if (typeof v === 'number' && Number.isFinite(v)) return v > 1e11 ? v : v * 1000;
  if (typeof v === 'string') {
    const t = Date.parse(v);
    return Number.isFinite(t) ? t : null;
  }
  return null;
}

/** GET /api/market/chart/ticks/:token?date=: the recorded ticks of one Indian day. */
export async function getChartTicks(token: number, date: string): Promise<RecordedTick[]> {
  const { data } = await apiClient.get<unknown>(`/api/market/chart/ticks/${token}`, { params: { date } });
  const out: RecordedTick[] = [];
  for (const raw of parseReply(TicksReply, data, 'tick history').data) {
    const tick = Tick.safeParse(raw);
    if (!tick.success) continue;
    const at = instant(tick.data.exchange_timestamp) ?? instant(tick.data.last_trade_time);
    if (at !== null && tick.data.last_price > 0) out.push({ at, price: tick.data.last_price });
  }
  return out;
}
