import { apiClient } from '@/shared/api/client';

export interface MarketStatus {
  logged_in?: boolean;
  ws_connected?: boolean;
  [key: string]: unknown;
}

/** GET /api/market/status, as it is. */
export async function getMarketStatus(): Promise<MarketStatus> {
  return (await apiClient.get<MarketStatus>('/api/market/status')).data;
}
