import { apiClient } from '@/shared/api/client';
import { readPayoff, type Payoff } from '@/terminal/api/replies';

/** GET /api/trading/payoff?underlying=&expiry= (the expiry only when known). */
export async function getPayoff(underlying: string, expiry: string | null): Promise<Payoff> {
  const params = { underlying, expiry: expiry || undefined };
  return readPayoff((await apiClient.get<unknown>('/api/trading/payoff', { params })).data);
}
