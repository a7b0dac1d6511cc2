import { apiClient } from '@/shared/api/client';

export interface ChainSelection {
  underlying: string;
  expiry: string;
  exchange?: string;
  lot_size?: number;
}

export interface SubscriptionContext {
  underlyings: { key: string; [k: string]: unknown }[];
  selection: ChainSelection | null;
  expiries: string[];
}

/** GET /api/market/option-chain: the subscription context. */
export async function getOptionChain(): Promise<SubscriptionContext> {
  const body = (await apiClient.get<Partial<SubscriptionContext>>('/api/market/option-chain')).data;
  return {
    underlyings: Array.isArray(body?.underlyings) ? body.underlyings : [],
    selection: body?.selection ?? null,
    expiries: Array.isArray(body?.expiries) ? body.expiries : [],
  };
}
