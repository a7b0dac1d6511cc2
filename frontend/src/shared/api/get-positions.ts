import { apiClient, type RequestOptions } from '@/shared/api/client';

export const POSITIONS_TIMEOUT_MS = 120_000;

export interface PositionsReply {
  success?: boolean;
  positions?: unknown;
  positions_revision?: number;
  data?: unknown;
  [key: string]: unknown;
}

/** GET /api/trading/positions (120 s), with `data` set to the `positions` list. */
export async function getPositions(options?: Pick<RequestOptions, 'signal'>): Promise<PositionsReply> {
  const body = (
    await apiClient.get<PositionsReply>('/api/trading/positions', { ...options, timeoutMs: POSITIONS_TIMEOUT_MS })
  ).data;
  return { ...body, data: body?.positions };
}
