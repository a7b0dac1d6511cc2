import { HANDOVER_MS, serveSocket, type FromWorker, type Port, type ToWorker } from '@/shared/ws/off-thread-socket';
import { MARKET_COALESCING } from '@/shared/ws/market-coalescing';

// The worker that runs the market stream's socket for the page (see off-thread-socket.ts).
serveSocket(self as unknown as Port<FromWorker, ToWorker>, HANDOVER_MS, MARKET_COALESCING);
