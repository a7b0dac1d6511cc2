// @vitest-environment node
import {
  brokerScopedKey,
  brokerSocketUrl,
  resetBrokerConnectionForTests,
  setBrokerConnection,
} from '@/shared/api/broker-connection';
import { apiClient, INVALID_PATH, ORDER_OUTCOME_UNKNOWN } from '@/shared/api/client';

interface Sent {
  url: string;
  init: RequestInit;
}

/** A fetch that records requests and answers from a script; `hang` never answers until aborted. */
function fakeFetch(answer: (url: string) => Response | 'hang' | 'refuse') {
  const sent: Sent[] = [];
  const fn = vi.fn((url: string, init: RequestInit) => {
    sent.push({ url, init });
    const a = answer(url);
    if (a === 'refuse') return Promise.reject(new TypeError('Failed to fetch'));
    if (a === 'hang') {
      return new Promise<Response>((_, reject) => {
        init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      });
    }
    return Promise.resolve(a);
  });
  vi.stubGlobal('fetch', fn);
  return sent;
}

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

beforeEach(() => {
  resetBrokerConnectionForTests();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

describe('connection store', () => {
  it('scopes storage keys only once the broker is known', () => {
    expect(brokerScopedKey('tradingSettings')).toBe('tradingSettings');
    setBrokerConnection('kotak', { port: 4000, token: 't' });
    expect(brokerScopedKey('tradingSettings')).toBe('broker:kotak:tradingSettings');
  });

  it('encodes the token in socket addresses and falls back without a connection', () => {
    expect(brokerSocketUrl('trading', 'ws://localhost:3000/ws/trading')).toBe('ws://localhost:3000/ws/trading');
    setBrokerConnection('zerodha', { port: 5123, token: 'a b+c' });
    expect(brokerSocketUrl('trading', 'unused')).toBe('ws://127.0.0.1:5123/ws/trading?session=a%20b%2Bc');
    expect(brokerSocketUrl('market', 'unused')).toBe('ws://127.0.0.1:5123/ws/market?session=a%20b%2Bc');
  });
});

describe('LocalApiClient', () => {
  it('sends to the loopback port with the session header once connected', async () => {
    setBrokerConnection('dhan', { port: 4567, token: 'tok' });
    const sent = fakeFetch(() => json(200, { ok: 1 }));
    const reply = await apiClient.get('/api/session', { params: { a: 1, skip: undefined } });
    expect(reply).toEqual({ status: 200, data: { ok: 1 } });
    expect(sent[0]!.url).toBe('http://127.0.0.1:4567/api/session?a=1');
    const headers = sent[0]!.init.headers as Record<string, string>;
    expect(headers['X-Halvex-Session']).toBe('tok');
    expect(headers['Content-Type']).toBe('application/json');
  });

  it('uses the development address without a token before a connection is known', async () => {
    const sent = fakeFetch(() => json(200, {}));
    await apiClient.post('/api/trading/margin', { orders: [] });
    expect(sent[0]!.url).toBe('http://localhost:3000/api/trading/margin');
    expect((sent[0]!.init.headers as Record<string, string>)['X-Halvex-Session']).toBeUndefined();
    expect(sent[0]!.init.body).toBe('{"orders":[]}');
  });

  it.each(['//evil.example/api', 'api/session', 'http://evil.example/x'])(
    'refuses the path %s once connected, and sends it to the development address before',
    async (path) => {
      const sent = fakeFetch(() => json(200, {}));
      await apiClient.get(path);
      expect(new URL(sent[0]!.url).host).toBe('localhost:3000');
      setBrokerConnection('zerodha', { port: 1, token: 't' });
      await expect(apiClient.get(path)).rejects.toThrow(INVALID_PATH);
      expect(sent).toHaveLength(1);
    },
  );

  it.each([
    ['POST', '/api/trading/orders', 5_000, 180_000],
    ['POST', '/api/trading/orders', undefined, 180_000],
    ['POST', '/api/trading/orders/42/modify', undefined, 10_000],
    ['GET', '/api/trading/positions', 120_000, 120_000],
    ['GET', '/api/trading/orders', undefined, 10_000],
    ['POST', '/api/market/master/generate', 60_000, 60_000],
  ] as const)('%s %s with timeout %s waits %i ms', async (method, path, given, expected) => {
    vi.useFakeTimers();
    fakeFetch(() => 'hang');
    const options = given === undefined ? undefined : { timeoutMs: given };
    const p =
      method === 'GET' ? apiClient.get(path, options) : apiClient.post(path, {}, options);
    const settled = vi.fn();
    p.then(settled, settled);
    await vi.advanceTimersByTimeAsync(expected - 1);
    expect(settled).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toHaveBeenCalledOnce();
  });

  it.each([
    ['GET', '/api/trading/orders', 'hang', 'timeout of 10000ms exceeded'],
    ['DELETE', '/api/trading/orders', 'hang', ORDER_OUTCOME_UNKNOWN],
    ['POST', '/api/trading/orders/7/cancel', 'hang', ORDER_OUTCOME_UNKNOWN],
    ['POST', '/api/trading/orders', 'refuse', ORDER_OUTCOME_UNKNOWN],
    ['POST', '/api/trading/margin', 'refuse', 'Failed to fetch'],
    ['GET', '/api/session', 'refuse', 'Failed to fetch'],
  ] as const)('%s %s without an answer fails with %j', async (method, path, mode, message) => {
    vi.useFakeTimers();
    fakeFetch(() => mode);
    const p =
      method === 'GET'
        ? apiClient.get(path)
        : method === 'DELETE'
          ? apiClient.delete(path)
          : apiClient.post(path, {});
    const caught = p.catch((e: Error) => e);
    await vi.advanceTimersByTimeAsync(180_000);
    const err = await caught;
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe(message);
  });

  it.each([
    [json(400, { success: false, error: 'Enter a valid Kite API key and secret.' }), 'Enter a valid Kite API key and secret.'],
    [json(503, { success: false, error: 'The active broker is stopping.' }), 'The active broker is stopping.'],
    [new Response('', { status: 401 }), 'Request failed with status code 401'],
    [json(500, { success: false, error: 42 }), 'Request failed with status code 500'],
    [new Response('Failed to deserialize query string', { status: 400 }), 'Request failed with status code 400'],
  ])('an error status keeps the server text when there is one (%#)', async (response, message) => {
    fakeFetch(() => response);
    await expect(apiClient.post('/api/trading/orders', {})).rejects.toThrow(message);
  });

  it.each([
    ['while it waits', false, 1],
    ['before it starts', true, 0],
  ])("a caller's signal aborted %s ends the request at once", async (_when, early, requests) => {
    vi.useFakeTimers();
    const sent = fakeFetch(() => 'hang');
    const caller = new AbortController();
    if (early) caller.abort();
    const caught = apiClient.get('/api/trading/health', { signal: caller.signal }).catch((e: Error) => e);
    await vi.advanceTimersByTimeAsync(1);
    caller.abort();
    await vi.advanceTimersByTimeAsync(0);
    const err = await caught;
    expect((err as Error).message).toBe('Request aborted');
    expect(sent).toHaveLength(requests);
    if (requests > 0) expect(sent[0]!.init.signal?.aborted).toBe(true);
  });
});
