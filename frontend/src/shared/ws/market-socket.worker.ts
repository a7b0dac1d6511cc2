import { HANDOVER_MS, serveSocket, type FromWorker, type Port, type ToWorker } from '@/shared/ws/off-thread-socket';
import { MARKET_COALESCING } from '@/shared/ws/market-coalescing';
import { streamCheck } from '@/shared/stream/boundary';
import { MarketEvents } from '@/shared/stream/events';

// The worker that runs the market stream's socket for the page (see off-thread-socket.ts); it
// reads every event against its schema before handing it over.
serveSocket(self as unknown as Port<FromWorker, ToWorker>, HANDOVER_MS, MARKET_COALESCING, streamCheck(MarketEvents));
