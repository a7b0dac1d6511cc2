import { apiClient } from '@/shared/api/client';

export interface TradingHealth {
  success?: boolean;
  connected?: boolean | null;
  ws_connected?: boolean;
  logged_in?: boolean;
  positions_synced?: boolean;
  snapshot_mode?: 'stream' | 'rest' | string;
  error?: string | null;
}

/** GET /api/trading/health, as it is. */
export async function getTradingHealth(): Promise<TradingHealth> {
  return (await apiClient.get<TradingHealth>('/api/trading/health')).data;
}
