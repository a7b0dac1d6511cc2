import { FakeWebSocket } from '@/testing/fake-websocket';
import { GREEKS, delta } from '@/testing/market-events';
import {
  HANDOVER_MS,
  OffThreadSocket,
  serveSocket,
  type FromWorker,
  type Port,
  type ToWorker,
  type WorkerHandle,
} from '@/shared/ws/off-thread-socket';
import { acquireSocket, type WsStatus } from '@/shared/ws/socket-client';
import type { Coalescing } from '@/shared/ws/handover-queue';
import { MARKET_COALESCING } from '@/shared/ws/market-coalescing';
import { streamCheck, type EventCheck } from '@/shared/stream/boundary';
import { MarketEvents } from '@/shared/stream/events';

// The worker and the page joined in one thread: each side's postMessage is delivered to the
// other side's onmessage as a task of its own, as between a real worker and its page.
function fakeWorker(coalescing?: Coalescing, check?: EventCheck) {
  const worker: WorkerHandle & { terminated: boolean } = {
    onmessage: null,
    onerror: null,
    terminated: false,
    postMessage: (m) => queueMicrotask(() => inner.onmessage?.(new MessageEvent('message', { data: structuredClone(m) }))),
    terminate: () => {
      worker.terminated = true;
    },
  };
  const posts: FromWorker[] = [];
  const inner: Port<FromWorker, ToWorker> = {
    onmessage: null,
    postMessage: (m) => {
      posts.push(m);
      queueMicrotask(() => worker.onmessage?.(new MessageEvent('message', { data: structuredClone(m) })));
    },
  };
  serveSocket(inner, HANDOVER_MS, coalescing, check);
  return { worker, posts };
}

const OPTIONS = { prefix: '[WS]', listenerErrorLog: 'listener', staleConnectLog: null, events: ['market_data', 'spot_update'] };

async function settle() {
  await vi.advanceTimersByTimeAsync(0);
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeWebSocket.install();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the market socket run by a worker', () => {
  it('hands over only the events that pass their schemas, read in the worker', async () => {
    const log = vi.fn();
    const { worker, posts } = fakeWorker(undefined, streamCheck(MarketEvents, log));
    const client = new OffThreadSocket(OPTIONS, () => worker);
    const seen: unknown[] = [];
    client.on('market_data', (d) => seen.push(d));
    acquireSocket(client, 'ws://x/ws/market');
    await settle();
    const ws = FakeWebSocket.latest();
    ws.serverOpen();
    await settle();
    ws.serverSend({ event: 'market_data', data: { instrument_id: 1, price: 10 } });
    ws.serverSend({ event: 'market_data', data: { instrument_id: 1, last_price: 11 } });
    ws.serverSend({ event: 'market_data', data: { instrument_id: 1, price: 12 } });
    await vi.advanceTimersByTimeAsync(HANDOVER_MS);
    expect(seen).toEqual([{ instrument_id: 1, price: 10 }, { instrument_id: 1, price: 12 }]);
    const handed = posts.flatMap((p) => (p.kind === 'events' ? p.events : []));
    expect(handed).not.toContainEqual({ instrument_id: 1, last_price: 11 });
    expect(log).toHaveBeenCalledTimes(1);
    expect(log.mock.calls[0]?.[0]).toMatchObject({ event: 'market_data', field: 'price' });
  });

  it('checks the events the same way when the socket has to run on the page', async () => {
    const log = vi.fn();
    const failing: WorkerHandle = { onmessage: null, onerror: null, postMessage: () => {}, terminate: () => {} };
    const client = new OffThreadSocket(OPTIONS, () => failing, streamCheck(MarketEvents, log));
    failing.onerror?.(new Event('error'));
    expect(client.onPage).toBe(true);
    const seen: unknown[] = [];
    client.on('spot_update', (d) => seen.push(d));
    acquireSocket(client, 'ws://x/ws/market');
    await settle();
    const ws = FakeWebSocket.latest();
    ws.serverOpen();
    ws.serverSend({ event: 'spot_update', data: { index: 'NIFTY', price: 24000 } });
    ws.serverSend({ event: 'spot_update', data: { index: 'NIFTY', spot: 24001 } });
    await settle();
    expect(seen).toEqual([{ index: 'NIFTY', spot: 24001 }]);
    expect(log.mock.calls[0]?.[0]).toMatchObject({ event: 'spot_update', field: 'spot' });
  });

  it('hands the page the frames of a few milliseconds as one message, in arrival order', async () => {
    const { worker, posts } = fakeWorker();
    const client = new OffThreadSocket(OPTIONS, () => worker);
    const seen: [string, unknown][] = [];
    client.on('market_data', (d) => seen.push(['market_data', d]));
    client.on('spot_update', (d) => seen.push(['spot_update', d]));
    const statuses: WsStatus[] = [];
    client.on('ws_status', (s) => statuses.push(s as WsStatus));
    acquireSocket(client, 'ws://x/ws/market');
    await settle();
    const ws = FakeWebSocket.latest();
    expect(ws.url).toBe('ws://x/ws/market');
    ws.serverOpen();
    await settle();
    // The socket's state is handed over at once.
    expect(statuses).toEqual([{ connected: true, status: 'Connected' }]);
    expect(client.status?.connected).toBe(true);

    const before = posts.length;
    ws.serverSend({ event: 'market_data', data: { instrument_id: 1, price: 10 } });
    ws.serverSend({ event: 'ping' });
    ws.serverSend({ event: 'depth', data: {} }); // not one of this stream's events
    ws.serverSend({ event: 'spot_update', data: { index: 'NIFTY', spot: 24000 } });
    ws.serverSend({ event: 'market_data', data: { instrument_id: 1, price: 11 } });
    await vi.advanceTimersByTimeAsync(HANDOVER_MS - 1);
    expect(seen).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(posts.length - before).toBe(1);
    expect(seen).toEqual([
      ['market_data', { instrument_id: 1, price: 10 }],
      ['spot_update', { index: 'NIFTY', spot: 24000 }],
      ['market_data', { instrument_id: 1, price: 11 }],
    ]);
    // The worker answered the server's ping itself.
    expect(ws.sent).toContain(JSON.stringify({ event: 'pong' }));
  });

  it('hands over what came before a close together with the close', async () => {
    const { worker } = fakeWorker();
    const client = new OffThreadSocket(OPTIONS, () => worker);
    const order: string[] = [];
    client.on('market_data', (d) => order.push(`price ${(d as { price: number }).price}`));
    client.on('ws_status', (s) => order.push((s as WsStatus).status));
    client.connect('ws://x');
    await settle();
    FakeWebSocket.latest().serverOpen();
    FakeWebSocket.latest().serverSend({ event: 'market_data', data: { price: 5 } });
    FakeWebSocket.latest().serverClose(1006);
    await settle();
    expect(order).toEqual(['Connected', 'price 5', 'Disconnected']);
  });

  it('closes the socket when the last holder lets it go, and drops frames not yet handed over', async () => {
    const { worker } = fakeWorker();
    const client = new OffThreadSocket(OPTIONS, () => worker);
    const prices: unknown[] = [];
    client.on('market_data', (d) => prices.push(d));
    const release = acquireSocket(client, 'ws://x');
    await settle();
    const ws = FakeWebSocket.latest();
    ws.serverOpen();
    await settle();
    ws.serverSend({ event: 'market_data', data: { price: 1 } });
    release();
    await vi.advanceTimersByTimeAsync(HANDOVER_MS * 2);
    expect(ws.closed).toBe(true);
    expect(prices).toEqual([]);
  });

  it('says nothing more once the last holder let it go, even what the worker had already sent', async () => {
    const { worker, posts } = fakeWorker();
    const client = new OffThreadSocket(OPTIONS, () => worker);
    const prices: unknown[] = [];
    client.on('market_data', (d) => prices.push(d));
    const release = acquireSocket(client, 'ws://x');
    await settle();
    FakeWebSocket.latest().serverOpen();
    await settle();
    FakeWebSocket.latest().serverSend({ event: 'market_data', data: { price: 1 } });
    const sent = posts.length;
    vi.advanceTimersByTime(HANDOVER_MS); // the worker hands the frame over; the page has not read it yet
    expect(posts.length).toBe(sent + 1);
    release();
    await settle();
    expect(prices).toEqual([]);
    // A new holder's socket is heard again.
    acquireSocket(client, 'ws://x');
    await settle();
    FakeWebSocket.latest().serverOpen();
    FakeWebSocket.latest().serverSend({ event: 'market_data', data: { price: 2 } });
    await vi.advanceTimersByTimeAsync(HANDOVER_MS);
    expect(prices).toEqual([{ price: 2 }]);
  });

  describe('with the market stream\'s folding', () => {
    const CHAIN_OPTIONS = { ...OPTIONS, events: ['option_chain_delta', 'market_data'] };
    const leg = (price: number, extra: object = {}) => delta(22000, 'CE', price, extra)[1];

    async function open(client: OffThreadSocket) {
      const seen: unknown[] = [];
      client.on('option_chain_delta', (d) => seen.push(d));
      client.on('ws_status', (s) => seen.push((s as WsStatus).status));
      const release = acquireSocket(client, 'ws://x');
      await settle();
      FakeWebSocket.latest().serverOpen();
      await settle();
      seen.length = 0;
      return { seen, release };
    }

    it('hands over one update per leg, and a change of state at once with what came before it', async () => {
      const { worker, posts } = fakeWorker(MARKET_COALESCING);
      const client = new OffThreadSocket(CHAIN_OPTIONS, () => worker);
      const { seen } = await open(client);
      const ws = FakeWebSocket.latest();
      const sent = posts.length;
      ws.serverSend({ event: 'option_chain_delta', data: leg(101, { greeks: GREEKS }) });
      ws.serverSend({ event: 'option_chain_delta', data: leg(102) });
      ws.serverClose(1006);
      await settle();
      expect(seen).toEqual([leg(102, { greeks: GREEKS }), 'Disconnected']);
      expect(posts.length - sent).toBe(1);
    });

    it('forgets what was waiting when the page lets the socket go: a new socket\'s update is not folded into it', async () => {
      const { worker } = fakeWorker(MARKET_COALESCING);
      const client = new OffThreadSocket(CHAIN_OPTIONS, () => worker);
      const first = await open(client);
      FakeWebSocket.latest().serverSend({ event: 'option_chain_delta', data: leg(101, { greeks: GREEKS }) });
      first.release();
      await settle();
      acquireSocket(client, 'ws://x');
      await settle();
      FakeWebSocket.latest().serverOpen();
      FakeWebSocket.latest().serverSend({ event: 'option_chain_delta', data: leg(102) });
      await vi.advanceTimersByTimeAsync(HANDOVER_MS);
      expect(first.seen).toEqual(['Connected', leg(102)]);
    });
  });

  it.each([
    ['cannot be started', 'throws'],
    ['fails to load', 'errors'],
  ] as const)('runs the socket on the page when the worker %s', async (_, how) => {
    const { worker } = fakeWorker();
    const broken: WorkerHandle = { ...worker, postMessage: () => {} };
    const client = new OffThreadSocket(OPTIONS, () => {
      if (how === 'throws') throw new Error('no workers here');
      return broken;
    });
    const prices: unknown[] = [];
    client.on('market_data', (d) => prices.push(d));
    client.connect('ws://x');
    if (how === 'errors') {
      expect(FakeWebSocket.instances).toHaveLength(0);
      broken.onerror?.(new Event('error'));
    }
    expect(client.onPage).toBe(true);
    expect(FakeWebSocket.instances).toHaveLength(1);
    FakeWebSocket.latest().serverOpen();
    FakeWebSocket.latest().serverSend({ event: 'market_data', data: { price: 7 } });
    expect(prices).toEqual([{ price: 7 }]);
    expect(client.status?.connected).toBe(true);
  });

  it('keeps the worker when it fails after it started', async () => {
    const { worker } = fakeWorker();
    const client = new OffThreadSocket(OPTIONS, () => worker);
    await settle();
    worker.onerror?.(new Event('error'));
    expect(client.onPage).toBe(false);
    expect(worker.terminated).toBe(false);
  });
});
