import { apiClient } from '@/shared/api/client';

export interface PinsReply {
  success?: boolean;
  error?: string;
}

/** POST /api/market/pins {owner, account_id, tokens}: replaces the tokens `owner` keeps subscribed. */
export async function postMarketPins(owner: string, accountId: string, tokens: readonly number[]): Promise<PinsReply> {
  return (await apiClient.post<PinsReply>('/api/market/pins', { owner, account_id: accountId, tokens })).data;
}
