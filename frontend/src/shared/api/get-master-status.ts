import { apiClient } from '@/shared/api/client';

export interface MasterStatus {
  exists?: boolean;
  [key: string]: unknown;
}

/** GET /api/market/master/status. */
export async function getMasterStatus(): Promise<MasterStatus> {
  return (await apiClient.get<MasterStatus>('/api/market/master/status')).data;
}
