import type { ChainSelection } from '@/shared/api/get-option-chain';
import type { SyncStatus } from '@/front-door/lib/feed-sync';

/** Why orders may not be placed now; empty when they may. */
export function orderBlockingReason(
  tradingConnected: boolean,
  sync: SyncStatus,
  selection: ChainSelection | null,
  selecting: boolean,
): string {
  if (!tradingConnected) return 'Trading feed must be connected before placing orders';
  if (!sync.synced) return sync.error || 'Positions must be synchronized before placing orders';
  if (!selection || selecting) return 'Select a current instrument expiry before placing orders';
  return '';
}
