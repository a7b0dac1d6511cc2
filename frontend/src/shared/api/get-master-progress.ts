import { apiClient } from '@/shared/api/client';

export interface MasterProgress {
  running?: boolean;
  stage?: string;
  percent?: number;
  message?: string;
}

/** GET /api/market/master/progress. */
export async function getMasterProgress(): Promise<MasterProgress> {
  return (await apiClient.get<MasterProgress>('/api/market/master/progress')).data;
}
