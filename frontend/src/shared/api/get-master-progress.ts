import { z } from 'zod';
import { apiClient } from '@/shared/api/client';
import { parseReply } from '@/shared/api/reply-schema';

const MasterProgress = z.looseObject({
  running: z.boolean().optional(),
  stage: z.string().optional(),
  percent: z.number().optional(),
  message: z.string().optional(),
});

export type MasterProgress = z.infer<typeof MasterProgress>;

/** GET /api/market/master/progress. */
export async function getMasterProgress(): Promise<MasterProgress> {
  return parseReply(MasterProgress, (await apiClient.get<unknown>('/api/market/master/progress')).data, 'master progress');
}
