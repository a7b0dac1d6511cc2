import { apiClient } from '@/shared/api/client';

export const MASTER_GENERATE_TIMEOUT_MS = 60_000;

export interface MasterGenerateResult {
  success?: boolean;
  count?: number;
  message?: string;
}

/** POST /api/market/master/generate (60 s). */
export async function postMasterGenerate(): Promise<MasterGenerateResult> {
  return (
    await apiClient.post<MasterGenerateResult>('/api/market/master/generate', undefined, {
      timeoutMs: MASTER_GENERATE_TIMEOUT_MS,
    })
  ).data;
}
