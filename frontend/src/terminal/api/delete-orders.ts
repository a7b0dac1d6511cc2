import { apiClient } from '@/shared/api/client';
import { readAcknowledgement } from '@/terminal/api/replies';

/** DELETE /api/trading/orders: cancels every open order. */
export async function deleteOrders(): Promise<{ success: boolean; error: string | null }> {
  return readAcknowledgement((await apiClient.delete<unknown>('/api/trading/orders')).data, 'cancel all');
}
