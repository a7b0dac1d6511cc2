import { apiClient } from '@/shared/api/client';
import type { ChainSelection } from '@/shared/api/get-option-chain';

export interface SelectReply {
  selection?: ChainSelection | null;
  expiries?: string[];
  error?: string | null;
  /** Set when the back end holds the selection back until the index's spot price arrives. */
  retryable?: boolean;
}

/** POST /api/market/option-chain/select {underlying, expiry?}. */
export async function postOptionChainSelect(underlying: string, expiry?: string): Promise<SelectReply> {
  const body: Record<string, string> = { underlying };
  if (expiry) body.expiry = expiry;
  return (await apiClient.post<SelectReply>('/api/market/option-chain/select', body)).data;
}
