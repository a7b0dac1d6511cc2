import { serveSocket, type FromWorker, type Port, type ToWorker } from '@/shared/ws/off-thread-socket';

// The worker that runs the market stream's socket for the page (see off-thread-socket.ts).
serveSocket(self as unknown as Port<FromWorker, ToWorker>);
