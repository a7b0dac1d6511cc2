import { z } from 'zod';
import { apiClient } from '@/shared/api/client';
import { parseReply } from '@/shared/api/reply-schema';

const Candle = z.object({
  timestamp: z.number(),
  open: z.number(),
  high: z.number(),
  low: z.number(),
  close: z.number(),
  volume: z.number(),
  oi: z.number().nullable().optional(),
});
const OhlcReply = z.object({ success: z.literal(true), data: z.array(Candle) });

export type Candle = z.infer<typeof Candle>;

/** GET /api/market/chart/ohlc/:token: candles of `interval` minutes over whole Indian days. */
export async function getChartOhlc(
  token: number,
  startDate: string,
  endDate: string,
  interval: number,
): Promise<Candle[]> {
  const { data } = await apiClient.get<unknown>(`/api/market/chart/ohlc/${token}`, {
    params: { start_date: startDate, end_date: endDate, interval },
    timeoutMs: 30_000,
  });
  return parseReply(OhlcReply, data, 'chart history').data;
}
