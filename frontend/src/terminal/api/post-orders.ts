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

// A broker's own segment codes (Kotak's position rows and chain selections carry them) and the
// exchange names of the local API's common vocabulary, which is all the front door accepts.
const COMMON_EXCHANGES: Record<string, string> = {
  nse_fo: 'NFO',
  bse_fo: 'BFO',
  nse_cm: 'NSE',
  bse_cm: 'BSE',
  mcx_fo: 'MCX',
};

/** The exchange in the local API's vocabulary ("NFO", "BFO", ...); a name already in it is kept. */
export function commonExchange(exchange: string): string {
  return COMMON_EXCHANGES[exchange.trim().toLowerCase()] ?? exchange;
}

/** POST /api/trading/orders {orders}, every leg's exchange in the common vocabulary. */
export async function postOrders(orders: OrderLeg[]): Promise<BatchResult> {
  const legs = orders.map((o) => ({ ...o, exchange: commonExchange(o.exchange) }));
  return readBatchResult((await apiClient.post<unknown>('/api/trading/orders', { orders: legs })).data);
}
