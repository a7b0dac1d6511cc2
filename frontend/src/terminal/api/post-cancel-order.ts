import { apiClient } from '@/shared/api/client';
import { readAcknowledgement } from '@/terminal/api/replies';

/** POST /api/trading/orders/:id/cancel. */
export async function postCancelOrder(orderId: string): Promise<{ success: boolean; error: string | null }> {
  const path = `/api/trading/orders/${encodeURIComponent(orderId)}/cancel`;
  return readAcknowledgement((await apiClient.post<unknown>(path)).data, 'order cancellation');
}
