import { apiClient } from '@/shared/api/client';
import { isRecord } from '@/shared/lib/storage';

export interface TradingAccount {
  success: boolean;
  userId: string | null;
}

/** GET /api/trading/account: success and the broker user id (top-level or under `account`). */
export async function getTradingAccount(): Promise<TradingAccount> {
  const body = (await apiClient.get<unknown>('/api/trading/account')).data;
  if (!isRecord(body)) return { success: false, userId: null };
  const account = isRecord(body.account) ? body.account : {};
  const id = typeof body.user_id === 'string' ? body.user_id : account.user_id;
  return { success: body.success === true, userId: typeof id === 'string' ? id : null };
}
