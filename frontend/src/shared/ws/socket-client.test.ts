import { FakeWebSocket } from '@/testing/fake-websocket';
import {
  acquireSocket,
  holderCount,
  MAX_RECONNECT_ATTEMPTS,
  SocketClient,
  type WsStatus,
} from '@/shared/ws/socket-client';
import { MARKET_EVENTS } from '@/shared/ws/sockets';

function market() {
  return new SocketClient({
    prefix: '[WS]',
    listenerErrorLog: 'MarketData listener error:',
    accepts: (e) => MARKET_EVENTS.has(e),
    staleConnectLog: '[WS] Force-closing stale CONNECTING socket',
  });
}

function trading() {
  return new SocketClient({
    prefix: '[Interactive WS]',
    listenerErrorLog: 'Interactive WS listener error:',
    accepts: () => true,
    staleConnectLog: null,
  });
}

function statuses(client: SocketClient): WsStatus['status'][] {
  const seen: WsStatus['status'][] = [];
  client.on('ws_status', (s) => seen.push((s as WsStatus).status));
  return seen;
}

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  vi.useFakeTimers();
  FakeWebSocket.install();
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
});

describe('reference counting', () => {
  it('opens one socket for two holders and closes it only after both released', () => {
    const client = market();
    const releaseA = acquireSocket(client, 'ws://x/ws/market');
    const releaseB = acquireSocket(client, 'ws://x/ws/market');
    expect(FakeWebSocket.instances).toHaveLength(1);
    const ws = FakeWebSocket.latest();
    ws.serverOpen();
    releaseA();
    releaseA(); // idempotent
    expect(holderCount(client)).toBe(1);
    expect(ws.closed).toBe(false);
    releaseB();
    expect(holderCount(client)).toBe(0);
    expect(ws.closed).toBe(true);
    vi.advanceTimersByTime(60_000);
    expect(FakeWebSocket.instances).toHaveLength(1);
  });
});

describe('reconnect schedule', () => {
  it('reports Disconnected on a server close and reconnects 2 s later', () => {
    const client = trading();
    const seen = statuses(client);
    client.connect('ws://x/ws/trading');
    FakeWebSocket.latest().serverOpen();
    FakeWebSocket.latest().serverSend({ event: 'resync_required', data: { reason: 'r' } });
    FakeWebSocket.latest().serverClose(1000, 'resync');
    expect(seen).toEqual(['Connected', 'Disconnected']);
    vi.advanceTimersByTime(1_999);
    expect(FakeWebSocket.instances).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(FakeWebSocket.instances).toHaveLength(2);
    FakeWebSocket.latest().serverOpen();
    expect(seen.at(-1)).toBe('Connected');
  });

  it('gives up after 100 failed attempts with one Failed status, until acquired anew', () => {
    const client = trading();
    const seen = statuses(client);
    const release = acquireSocket(client, 'ws://x');
    for (let i = 0; i <= MAX_RECONNECT_ATTEMPTS; i++) {
      FakeWebSocket.latest().serverClose(1006);
      vi.advanceTimersByTime(2_000);
    }
    expect(FakeWebSocket.instances).toHaveLength(MAX_RECONNECT_ATTEMPTS + 1);
    expect(seen.filter((s) => s === 'Failed')).toHaveLength(1);
    expect(errors).toHaveBeenCalledWith('[Interactive WS] Max reconnection attempts reached');
    vi.advanceTimersByTime(60_000);
    expect(FakeWebSocket.instances).toHaveLength(MAX_RECONNECT_ATTEMPTS + 1);
    release();
    acquireSocket(client, 'ws://x');
    expect(FakeWebSocket.instances).toHaveLength(MAX_RECONNECT_ATTEMPTS + 2);
  });

  it('counts attempts only since the last successful open', () => {
    const client = trading();
    const seen = statuses(client);
    client.connect('ws://x');
    for (let round = 0; round < 3; round++) {
      for (let i = 0; i < 60; i++) {
        FakeWebSocket.latest().serverClose(1006);
        vi.advanceTimersByTime(2_000);
      }
      FakeWebSocket.latest().serverOpen();
    }
    expect(seen).not.toContain('Failed');
  });
});

describe('silence watch', () => {
  it('reports Error after 30 s without a frame, then reconnects 2 s later', () => {
    const client = market();
    const seen = statuses(client);
    client.connect('ws://x');
    const first = FakeWebSocket.latest();
    first.serverOpen();
    vi.advanceTimersByTime(20_000);
    first.serverSend({ event: 'heartbeat', data: {} }); // counts as traffic though not delivered
    vi.advanceTimersByTime(29_999);
    expect(seen).toEqual(['Connected']);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual(['Connected', 'Error']);
    expect(first.closed).toBe(true);
    first.serverClose(); // the old socket's close is silent
    expect(seen).toEqual(['Connected', 'Error']);
    vi.advanceTimersByTime(2_000);
    expect(FakeWebSocket.instances).toHaveLength(2);
  });
});

describe('connecting', () => {
  it.each([
    [4_000, 1],
    [6_000, 2],
  ])('a socket connecting for %i ms leaves %i socket(s) after connect()', (ms, count) => {
    const client = market();
    client.connect('ws://x');
    vi.advanceTimersByTime(ms);
    client.connect('ws://x');
    expect(FakeWebSocket.instances).toHaveLength(count);
  });

  it('queues messages while closed and sends them in order on open', () => {
    const client = trading();
    client.connect('ws://x');
    expect(client.send({ a: 1 })).toBe(false);
    expect(client.send('two')).toBe(false);
    FakeWebSocket.latest().serverOpen();
    expect(FakeWebSocket.latest().sent).toEqual(['{"a":1}', 'two']);
    expect(client.send('three')).toBe(true);
  });

  it('gives a late ws_status listener the last status at once', () => {
    const client = trading();
    client.connect('ws://x');
    FakeWebSocket.latest().serverOpen();
    const cb = vi.fn();
    client.on('ws_status', cb);
    expect(cb).toHaveBeenCalledWith({ connected: true, status: 'Connected' });
  });
});

describe('dispatch', () => {
  it('answers ping without passing it on, and filters market events', () => {
    const m = market();
    const t = trading();
    const got: string[] = [];
    for (const [c, name] of [
      [m, 'm'],
      [t, 't'],
    ] as const) {
      for (const e of ['ping', 'heartbeat', 'order', 'market_data']) c.on(e, () => got.push(`${name}:${e}`));
      c.connect('ws://x');
      const ws = FakeWebSocket.latest();
      ws.serverOpen();
      for (const e of ['ping', 'heartbeat', 'order', 'market_data']) ws.serverSend({ event: e, data: {} });
      expect(ws.sent).toEqual(['{"event":"pong"}']);
    }
    expect(got).toEqual(['m:market_data', 't:heartbeat', 't:order', 't:market_data']);
  });

  it.each([
    ['master_generation', { success: true, count: 17 }],
    ['notification', { message: 'Automatic master refresh failed: Kite login required. Previous master retained.', type: 'error' }],
  ])('passes the market stream\'s %s event to its listeners', (event, data) => {
    const m = market();
    const seen: unknown[] = [];
    m.on(event, (d) => seen.push(d));
    m.connect('ws://x');
    const ws = FakeWebSocket.latest();
    ws.serverOpen();
    ws.serverSend({ event, data });
    expect(seen).toEqual([data]);
  });

  it('drops non-object JSON silently, logs unparseable frames, and isolates listener errors', () => {
    const client = trading();
    const later = vi.fn();
    client.on('order', () => {
      throw new Error('boom');
    });
    client.on('order', later);
    client.connect('ws://x');
    const ws = FakeWebSocket.latest();
    ws.serverOpen();
    ws.serverSend('42');
    ws.serverSend('{"data":1}');
    expect(errors).not.toHaveBeenCalled();
    ws.serverSend(`not json ${'x'.repeat(300)}`);
    expect(errors).toHaveBeenCalledWith('[Interactive WS] Parse error:', expect.anything(), `not json ${'x'.repeat(191)}`);
    ws.serverSend({ event: 'order', data: { order_id: '1' } });
    expect(later).toHaveBeenCalledWith({ order_id: '1' });
    expect(errors).toHaveBeenCalledWith('Interactive WS listener error:', expect.any(Error));
  });

  it('gives an event to the listeners there were when it came, though one of them adds or removes others', () => {
    const client = trading();
    const got: string[] = [];
    const removed = () => got.push('removed');
    const added = () => got.push('added');
    const twice = () => got.push('twice');
    client.on('order', () => {
      got.push('first');
      client.off('order', removed);
      client.on('order', added);
    });
    client.on('order', removed);
    client.on('order', twice);
    client.on('order', twice);
    client.connect('ws://x');
    const ws = FakeWebSocket.latest();
    ws.serverOpen();
    ws.serverSend({ event: 'order', data: {} });
    expect(got).toEqual(['first', 'removed', 'twice', 'twice']);
    got.length = 0;
    client.off('order', twice);
    ws.serverSend({ event: 'order', data: {} });
    expect(got).toEqual(['first', 'twice', 'added']);
  });
});
