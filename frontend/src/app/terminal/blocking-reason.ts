import type { ChainSelection } from '@/shared/api/get-option-chain';
import type { InteractiveStatus } from '@/shared/stores/market-data';
import { tradingBlockingReason } from '@/front-door/lib/trading-gate';

/** Why orders may not be placed now; empty when they may. The order feed's reasons come first. */
export function orderBlockingReason(
  feed: Pick<InteractiveStatus, 'connected' | 'synced' | 'error'>,
  selection: ChainSelection | null,
  selecting: boolean,
): string {
  const trading = tradingBlockingReason(feed);
  if (trading) return trading;
  if (!selection || selecting) return 'Select a current instrument expiry before placing orders';
  return '';
}
