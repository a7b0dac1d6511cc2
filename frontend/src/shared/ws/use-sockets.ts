import { useCallback, useEffect } from 'react';
import { acquireSocket, type SocketListener, type StreamClient } from '@/shared/ws/socket-client';
import { marketSocket, socketUrl, tradingSocket } from '@/shared/ws/sockets';

export type Subscribe = (event: string, callback: SocketListener) => () => void;

function useSocket(client: StreamClient, channel: 'market' | 'trading'): Subscribe {
  useEffect(() => acquireSocket(client, socketUrl(channel)), [client, channel]);
  return useCallback(
    (event: string, callback: SocketListener) => {
      client.on(event, callback);
      return () => client.off(event, callback);
    },
    [client],
  );
}

/** Holds the market stream while mounted; returns a subscribe operation. */
export function useMarketSocket(): Subscribe {
  return useSocket(marketSocket, 'market');
}

/** Holds the trading stream while mounted; returns a subscribe operation. */
export function useTradingSocket(): Subscribe {
  return useSocket(tradingSocket, 'trading');
}
