import type { ChartChannel } from '@/terminal/charts/channels';
import {
  createBridgeClient,
  createBridgeHost,
  validateChartRequest,
  type ChartSnapshot,
} from '@/terminal/charts/trading-bridge';

// A message bus between one host ("main") and chart windows: every message is delivered to every
// other party, asynchronously, as the shell's events are.
function bus() {
  const parties = new Map<string, (m: unknown) => void>();
  const sent: { from: string; to: string; message: unknown }[] = [];
  const channel = (own: string) => (onMessage: (m: unknown) => void): ChartChannel => {
    parties.set(own, onMessage);
    return {
      send(to, message) {
        sent.push({ from: own, to, message });
        const target = parties.get(to);
        if (target) queueMicrotask(() => target(structuredClone(message)));
      },
      close: () => parties.delete(own),
    };
  };
  const inject = (to: string, message: unknown) => parties.get(to)?.(message);
  return { channel, sent, inject };
}

const scope = { ownerId: 'owner-1', userId: 'AB1234', generation: 'zerodha' };
const snap = (over: Partial<ChartSnapshot> = {}): ChartSnapshot => ({
  scope,
  context: '{"a":1}',
  revision: 1,
  enabled: true,
  ready: true,
  ...over,
});

describe('validateChartRequest', () => {
  const now = 1_000_000;
  it.each([
    ['another account', { scope: { ...scope, userId: 'ZZ' } }, {}, 'Trading context changed; wait for a fresh chart update'],
    ['another context', { context: '{"a":2}' }, {}, 'Trading context changed; wait for a fresh chart update'],
    ['disabled', {}, { enabled: false }, 'Chart trading is disabled'],
    ['not ready', {}, { ready: false }, 'Wait for the main terminal to synchronize'],
    ['issued 6 s ago', { issuedAt: now - 6000 }, {}, 'This chart action expired; try again'],
    ['issued in the future', { issuedAt: now + 600 }, {}, 'This chart action expired; try again'],
    ['no time', { issuedAt: 'soon' }, {}, 'This chart action expired; try again'],
    ['fine', {}, {}, null],
  ])('%s', (_name, req, snapOver, expected) => {
    const request = { scope, context: '{"a":1}', issuedAt: now - 100, ...req };
    expect(validateChartRequest(snap(snapOver), request, now)).toBe(expected);
  });
});

describe('host and client', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(execute = vi.fn(async () => {})) {
    const b = bus();
    let current = snap();
    const host = createBridgeHost({
      ownerId: 'owner-1',
      getSnapshot: () => current,
      execute,
      publishEveryMs: null,
      channel: b.channel('main'),
    });
    const client = createBridgeClient({
      ownerId: 'owner-1',
      ownerTarget: 'main',
      senderId: 'chart-aaa',
      channel: b.channel('chart-aaa'),
    })!;
    return { b, host, client, execute, set: (s: ChartSnapshot) => (current = s) };
  }

  it('comes online on the first snapshot, runs an action once and goes offline without snapshots', async () => {
    const { client, execute, host } = setup();
    expect(client.current().online).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(client.current()).toMatchObject({ online: true, snapshot: { revision: 1 } });
    await expect(client.dispatch({ type: 'market', quantity: 75 })).resolves.toBeUndefined();
    expect(execute).toHaveBeenCalledTimes(1);
    host.dispose(); // the main window went away
    await vi.advanceTimersByTimeAsync(6000);
    expect(client.current().online).toBe(false);
    await expect(client.dispatch({ type: 'close' })).rejects.toThrow('Keep the main terminal open and connected');
  });

  it('reports the executor failure and refuses a context that changed before sending', async () => {
    const { client, b } = setup(vi.fn(async () => Promise.reject(new Error('Insufficient funds for this order.'))));
    await vi.advanceTimersByTimeAsync(0);
    await expect(client.dispatch({ type: 'market' })).rejects.toThrow('Insufficient funds for this order.');
    const before = b.sent.length;
    await expect(client.dispatch({ type: 'market' }, '{"other":true}')).rejects.toThrow(
      'Trading context changed; wait for a fresh chart update',
    );
    expect(b.sent.length).toBe(before);
  });

  it('answers a repeated request with the same result and a stale sequence as already handled', async () => {
    const { b, execute } = setup();
    await vi.advanceTimersByTimeAsync(0);
    const request = (id: string, sequence: number) => ({
      type: 'request',
      id,
      sequence,
      sender: 'chart-aaa',
      session: (b.sent.find((m) => (m.message as { type: string }).type === 'hello')!.message as { session: string }).session,
      issuedAt: Date.now(),
      scope,
      context: '{"a":1}',
      action: { type: 'market' },
    });
    b.inject('main', request('r5', 5));
    b.inject('main', request('r5', 5));
    await vi.advanceTimersByTimeAsync(0);
    b.inject('main', request('r3', 3));
    await vi.advanceTimersByTimeAsync(0);
    const results = b.sent.filter((m) => (m.message as { type: string }).type === 'result').map((m) => m.message);
    expect(execute).toHaveBeenCalledTimes(1);
    expect(results).toEqual([
      expect.objectContaining({ id: 'r5', result: { ok: true } }),
      expect.objectContaining({ id: 'r5', result: { ok: true } }),
      expect.objectContaining({ id: 'r3', result: { ok: false, error: 'This chart request was already handled' } }),
    ]);
  });

  it('gives no snapshot to a sender whose label is not a chart window', async () => {
    const { b } = setup();
    await vi.advanceTimersByTimeAsync(0);
    const count = b.sent.length;
    b.inject('main', { type: 'hello', ownerId: 'owner-1', sender: 'main2', session: 's' });
    await vi.advanceTimersByTimeAsync(0);
    expect(b.sent.slice(count).filter((m) => m.from === 'main')).toEqual([]);
  });

  it('drops the first of 33 chart windows, whose requests are then ignored until it says hello again', async () => {
    const { b, execute } = setup();
    await vi.advanceTimersByTimeAsync(0);
    for (let i = 0; i < 32; i++) b.inject('main', { type: 'hello', ownerId: 'owner-1', sender: `chart-${i}`, session: 's' });
    const session = (b.sent.find((m) => m.from === 'chart-aaa')!.message as { session: string }).session;
    b.inject('main', {
      type: 'request', id: 'x', sequence: 1, sender: 'chart-aaa', session, issuedAt: Date.now(), scope, context: '{"a":1}',
      action: { type: 'market' },
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(execute).not.toHaveBeenCalled();
  });

  it('fails a dispatch without a result after 10 s as unknown', async () => {
    const { client, host } = setup();
    await vi.advanceTimersByTimeAsync(0);
    host.dispose();
    const unknown = expect(client.dispatch({ type: 'market' })).rejects.toThrow(
      'Action status is unknown; check the terminal before retrying',
    );
    await vi.advanceTimersByTimeAsync(10_000);
    await unknown;
  });

  it('fails pending dispatches with "Chart connection closed" on dispose', async () => {
    const { client, host } = setup();
    await vi.advanceTimersByTimeAsync(0);
    host.dispose();
    const closed = expect(client.dispatch({ type: 'close' })).rejects.toThrow('Chart connection closed');
    client.dispose();
    await closed;
  });

  it('switching the account makes requests of the old snapshot fail as a changed context', async () => {
    const { client, set, host } = setup();
    await vi.advanceTimersByTimeAsync(0);
    set(snap({ scope: { ...scope, userId: 'NEW1' }, revision: 2 }));
    // The client still holds revision 1 when it sends; the host validates against the new one.
    await expect(client.dispatch({ type: 'market' })).rejects.toThrow('Trading context changed; wait for a fresh chart update');
    host.publish();
    await vi.advanceTimersByTimeAsync(0);
    expect(client.current().snapshot?.scope.userId).toBe('NEW1');
  });
});
