import { z } from 'zod';
import { apiClient } from '@/shared/api/client';
import { parseReply } from '@/shared/api/reply-schema';

const Level = z.number().nullable();
const Levels = z.object({
  pp: Level,
  tc: Level,
  bc: Level,
  r1: Level,
  r2: Level,
  r3: Level,
  s1: Level,
  s2: Level,
  s3: Level,
});
const CprReply = z.object({
  success: z.literal(true),
  cpr: Levels.nullable(),
  source_date: z.string().optional(),
  message: z.string().optional(),
});

export type CprLevels = z.infer<typeof Levels>;
export type CprReply = z.infer<typeof CprReply>;

/** GET /api/market/cpr/:index: the previous trading day's CPR levels of an index. */
export async function getCpr(index: string): Promise<CprReply> {
  const { data } = await apiClient.get<unknown>(`/api/market/cpr/${encodeURIComponent(index)}`, {
    timeoutMs: 30_000,
  });
  return parseReply(CprReply, data, 'CPR');
}
