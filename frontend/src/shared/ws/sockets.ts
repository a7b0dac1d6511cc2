import { brokerSocketUrl, type SocketChannel } from '@/shared/api/broker-connection';
import { OffThreadSocket, type WorkerHandle } from '@/shared/ws/off-thread-socket';
import { SocketClient, type StreamClient } from '@/shared/ws/socket-client';
import { streamCheck } from '@/shared/stream/boundary';
import { MarketEvents, TradingEvents } from '@/shared/stream/events';

// The two page-wide stream clients. The market stream, which carries every tick, is read by a
// worker so that its frames do not compete with the page's rendering; the trading stream is
// quiet and stays on the page.

// The market events the page reads: those with a schema but the two it has no use for (the
// heartbeat only keeps the socket from looking silent; the session's end is read over HTTP).
// Each is checked against its schema in the worker, so the page's thread pays nothing per tick
// for the check.
const UNREAD: ReadonlySet<string> = new Set(['heartbeat', 'session_status']);
export const MARKET_EVENTS: ReadonlySet<string> = new Set(Object.keys(MarketEvents).filter((e) => !UNREAD.has(e)));

const MARKET_OPTIONS = {
  prefix: '[WS]',
  listenerErrorLog: 'MarketData listener error:',
  staleConnectLog: '[WS] Force-closing stale CONNECTING socket',
};

const spawnMarketWorker = (): WorkerHandle =>
  new Worker(new URL('./market-socket.worker.ts', import.meta.url), { type: 'module', name: 'market-socket' }) as unknown as WorkerHandle;

export const marketSocket: StreamClient =
  typeof Worker === 'function'
    ? new OffThreadSocket({ ...MARKET_OPTIONS, events: [...MARKET_EVENTS] }, spawnMarketWorker, streamCheck(MarketEvents))
    : new SocketClient({ ...MARKET_OPTIONS, accepts: (event) => MARKET_EVENTS.has(event), check: streamCheck(MarketEvents) });

export const tradingSocket = new SocketClient({
  prefix: '[Interactive WS]',
  listenerErrorLog: 'Interactive WS listener error:',
  accepts: () => true,
  staleConnectLog: null,
  // The trading stream is quiet: its events are checked on the page.
  check: streamCheck(TradingEvents),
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
