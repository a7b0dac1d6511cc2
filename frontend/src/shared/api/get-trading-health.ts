import { apiClient, type RequestOptions } from '@/shared/api/client';

export interface TradingHealth {
  success?: boolean;
  connected?: boolean | null;
  ws_connected?: boolean;
  logged_in?: boolean;
  positions_synced?: boolean;
  snapshot_mode?: 'stream' | 'rest' | string;
  error?: string | null;
  /** Dhan and Fyers: how many broker orders are held with an uncertain outcome. */
  pending_unknown?: number;
  /** Dhan and Fyers: the ids of the broker orders held with an uncertain outcome. */
  pending_unknown_ids?: string[];
}

/** GET /api/trading/health, as it is. */
export async function getTradingHealth(options?: Pick<RequestOptions, 'signal'>): Promise<TradingHealth> {
  return (await apiClient.get<TradingHealth>('/api/trading/health', options)).data;
}
