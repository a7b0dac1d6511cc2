import { z } from 'zod';
import { apiClient } from '@/shared/api/client';
import { parseReply } from '@/shared/api/reply-schema';

export const StraddlePoint = z.object({
  underlying: z.string(),
  expiry: z.string(),
  strike: z.number().nullable(),
  time: z.string(),
  value: z.number(),
});
const HistoryReply = z.object({ success: z.literal(true), points: z.array(StraddlePoint) });

export type StraddlePoint = z.infer<typeof StraddlePoint>;

/** GET /api/market/atm-straddle/history: today's recorded ATM straddle values of one chain. */
export async function getAtmStraddleHistory(underlying: string, expiry: string): Promise<StraddlePoint[]> {
  const { data } = await apiClient.get<unknown>('/api/market/atm-straddle/history', {
    params: { underlying, expiry },
  });
  return parseReply(HistoryReply, data, 'ATM straddle history').points;
}
