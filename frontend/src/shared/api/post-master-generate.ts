import { z } from 'zod';
import { apiClient } from '@/shared/api/client';
import { parseReply } from '@/shared/api/reply-schema';

export const MASTER_GENERATE_TIMEOUT_MS = 60_000;

const MasterGenerateResult = z.looseObject({
  success: z.boolean().optional(),
  count: z.number().optional(),
  message: z.string().optional(),
});

export type MasterGenerateResult = z.infer<typeof MasterGenerateResult>;

/** POST /api/market/master/generate (60 s). */
export async function postMasterGenerate(): Promise<MasterGenerateResult> {
  const reply = await apiClient.post<unknown>('/api/market/master/generate', undefined, {
    timeoutMs: MASTER_GENERATE_TIMEOUT_MS,
  });
  return parseReply(MasterGenerateResult, reply.data, 'master generation');
}
