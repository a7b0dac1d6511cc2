import { useEffect } from 'react';
import { useMarketData, type InteractiveStatus } from '@/shared/stores/market-data';
import type { Subscribe } from '@/shared/ws/use-sockets';
import { startFeedSync, type FeedSyncApi } from '@/front-door/lib/feed-sync';
import { tradingBlockingReason } from '@/front-door/lib/trading-gate';

export interface TradingGateView {
  /** The order feed as the gate sees it (also the top bar's lamp). */
  status: InteractiveStatus;
  /** Why the order feed does not allow orders now; empty when it does. */
  reason: string;
}

/** Runs the trading gate while mounted and returns its output. */
export function useTradingGate(subscribeTrading: Subscribe, subscribeMarket: Subscribe, api?: FeedSyncApi): TradingGateView {
  useEffect(
    () => startFeedSync(subscribeTrading, subscribeMarket, undefined, api),
    [subscribeTrading, subscribeMarket, api],
  );
  const status = useMarketData((s) => s.connection.interactive);
  return { status, reason: tradingBlockingReason(status) };
}
