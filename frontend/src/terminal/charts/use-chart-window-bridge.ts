import { useEffect } from 'react';
import { chartConnection, createBridgeClient, resetChartConnection } from '@/terminal/charts/trading-bridge';

/** Runs the bridge client of a chart window and mirrors it into the page's connection store. */
export function useChartWindowBridge(ownerId: string, ownerTarget: string, senderId: string): void {
  useEffect(() => {
    let client: ReturnType<typeof createBridgeClient> = null;
    try {
      client = createBridgeClient({ ownerId, ownerTarget, senderId });
    } catch {
      client = null; // No channel in this browser: the store stays offline.
    }
    if (!client) return;
    const c = client;
    const mirror = () => chartConnection.setState({ ...c.current(), dispatch: c.dispatch });
    mirror();
    const stop = c.subscribe(mirror);
    return () => {
      stop();
      c.dispose();
      resetChartConnection();
    };
  }, [ownerId, ownerTarget, senderId]);
}
