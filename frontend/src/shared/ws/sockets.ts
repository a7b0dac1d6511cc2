import { brokerSocketUrl, type SocketChannel } from '@/shared/api/broker-connection';
import { OffThreadSocket, type WorkerHandle } from '@/shared/ws/off-thread-socket';
import { SocketClient, type StreamClient } from '@/shared/ws/socket-client';

// The two page-wide stream clients. The market stream, which carries every tick, is read by a
// worker so that its frames do not compete with the page's rendering; the trading stream is
// quiet and stays on the page.

export const MARKET_EVENTS: ReadonlySet<string> = new Set([
  'status',
  'market_status',
  'connection_status',
  'depth',
  'depth_update',
  'market_data',
  'option_chain_update',
  'option_chain_snapshot',
  'option_chain_delta',
  'oi_update',
  'atm_update',
  'atm_strike_update',
  'atm_straddle_update',
  'synthetic_futures_update',
  'spot_update',
  'cas_indicative_close_update',
  'touchline',
  // The back end's master generation outcome and its notices travel on the market stream too.
  'master_generation',
  'notification',
]);

const MARKET_OPTIONS = {
  prefix: '[WS]',
  listenerErrorLog: 'MarketData listener error:',
  staleConnectLog: '[WS] Force-closing stale CONNECTING socket',
};

const spawnMarketWorker = (): WorkerHandle =>
  new Worker(new URL('./market-socket.worker.ts', import.meta.url), { type: 'module', name: 'market-socket' }) as unknown as WorkerHandle;

export const marketSocket: StreamClient =
  typeof Worker === 'function'
    ? new OffThreadSocket({ ...MARKET_OPTIONS, events: [...MARKET_EVENTS] }, spawnMarketWorker)
    : new SocketClient({ ...MARKET_OPTIONS, accepts: (event) => MARKET_EVENTS.has(event) });

export const tradingSocket = new SocketClient({
  prefix: '[Interactive WS]',
  listenerErrorLog: 'Interactive WS listener error:',
  accepts: () => true,
  staleConnectLog: null,
});

const FALLBACK: Record<SocketChannel, string> = {
  market: 'ws://localhost:3000/ws/market',
  trading: 'ws://localhost:3000/ws/trading',
};

export function socketUrl(channel: SocketChannel): string {
  return brokerSocketUrl(channel, FALLBACK[channel]);
}

if (typeof window !== 'undefined') {
  window.addEventListener('pagehide', () => {
    marketSocket.forceDisconnect();
    tradingSocket.forceDisconnect();
  });
}
