import { z } from 'zod';
import { apiClient } from '@/shared/api/client';
import { parseReply } from '@/shared/api/reply-schema';

const MasterStatus = z.looseObject({ exists: z.boolean().optional() });

export type MasterStatus = z.infer<typeof MasterStatus>;

/** GET /api/market/master/status. */
export async function getMasterStatus(): Promise<MasterStatus> {
  return parseReply(MasterStatus, (await apiClient.get<unknown>('/api/market/master/status')).data, 'master status');
}
