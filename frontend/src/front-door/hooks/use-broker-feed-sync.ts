import { useEffect, useRef } from 'react';
import type { Subscribe } from '@/shared/ws/use-sockets';
import { startFeedSync, type SyncStatus } from '@/front-door/lib/feed-sync';

/** Runs the feed synchronisation while the terminal is mounted. */
export function useBrokerFeedSync(
  subscribeTrading: Subscribe,
  subscribeMarket: Subscribe,
  setSyncStatus: (s: SyncStatus) => void,
): void {
  const setter = useRef(setSyncStatus);
  useEffect(() => {
    setter.current = setSyncStatus;
  }, [setSyncStatus]);
  useEffect(
    () => startFeedSync(subscribeTrading, subscribeMarket, (s) => setter.current(s)),
    [subscribeTrading, subscribeMarket],
  );
}
