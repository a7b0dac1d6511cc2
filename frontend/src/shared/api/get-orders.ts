import { apiClient, type RequestOptions } from '@/shared/api/client';
import { isRecord } from '@/shared/lib/storage';

export interface OrderBook {
  success: boolean;
  orders: unknown[];
}

/** GET /api/trading/orders: the orders from `orders`, else `data.data`, else an array `data`. */
export async function getOrders(options?: Pick<RequestOptions, 'signal'>): Promise<OrderBook> {
  const body = (await apiClient.get<unknown>('/api/trading/orders', options)).data;
  if (!isRecord(body)) return { success: false, orders: [] };
  const data = body.data;
  const list = Array.isArray(body.orders)
    ? body.orders
    : isRecord(data) && Array.isArray(data.data)
      ? data.data
      : Array.isArray(data)
        ? data
        : [];
  return { success: body.success === true, orders: list };
}
