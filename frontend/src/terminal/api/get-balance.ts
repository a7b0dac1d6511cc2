import { apiClient } from '@/shared/api/client';
import { readBalance, type Balance } from '@/terminal/api/replies';

/** GET /api/trading/balance. */
export async function getBalance(): Promise<Balance> {
  return readBalance((await apiClient.get<unknown>('/api/trading/balance')).data);
}
