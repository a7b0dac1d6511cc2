import { apiClient } from '@/shared/api/client';

/**
 * POST /api/trading/positions/refresh with the correlation ids the user reviewed: the back end
 * clears its uncertain-order hold only when every id it still holds is among them. True when the
 * reply says `success`.
 */
export async function postPositionsRefresh(reviewedCorrelations: string[]): Promise<boolean> {
  const reply = await apiClient.post<{ success?: unknown }>('/api/trading/positions/refresh', {
    reviewed_correlations: reviewedCorrelations,
  });
  return reply.data?.success === true;
}
