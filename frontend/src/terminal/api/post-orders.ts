import { apiClient } from '@/shared/api/client';
import { readBatchResult, type BatchResult } from '@/terminal/api/replies';

/** One leg of an order batch, in the local API's Kite-style keys. */
export interface OrderLeg {
  exchange: string;
  instrument_token: number;
  transaction_type: 'BUY' | 'SELL';
  product: string;
  order_type: string;
  quantity: number;
  price?: number;
  validity: string;
  market_protection_pct?: number;
  freeze_limits?: Record<string, number>;
  exit_position?: boolean;
}

/** POST /api/trading/orders {orders}. */
export async function postOrders(orders: OrderLeg[]): Promise<BatchResult> {
  return readBatchResult((await apiClient.post<unknown>('/api/trading/orders', { orders })).data);
}
