import { act, renderHook } from '@testing-library/react';
import type { BrokerKey } from '@/shared/api/broker-connection';
import { installFakeBridge, fails } from '@/testing/fake-bridge';
import { useBrokerSessionGate } from '@/front-door/hooks/use-broker-session-gate';
import { pollSession, sessionReadiness } from '@/front-door/lib/session-poll';

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

function serve(handler: (url: string) => Response | 'refuse') {
  const urls: string[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      urls.push(url);
      const r = handler(url);
      if (r === 'refuse') throw new TypeError('Failed to fetch');
      return r;
    }),
  );
  return urls;
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('pollSession', () => {
  const recorded = 'Kotak sign-in failed. Check your saved credentials and system clock, then retry.';

  it.each<[string, BrokerKey, string | null, Response | 'refuse', boolean, string]>([
    ['backend down, recorded failure', 'kotak', recorded, 'refuse', false, recorded],
    [
      'backend down, nothing recorded',
      'zerodha',
      null,
      'refuse',
      false,
      'Zerodha Kite backend is unavailable: Failed to fetch. Retry the backend or edit the saved credentials.',
    ],
    [
      'reply without boolean credentials_configured',
      'dhan',
      null,
      json(200, { logged_in: false, success: true }),
      false,
      'Dhan backend is unavailable: Unexpected local API response. Retry the backend or edit the saved credentials.',
    ],
    [
      'bare 401 from the session gate',
      'zerodha',
      null,
      new Response('', { status: 401 }),
      false,
      'Zerodha Kite backend is unavailable: Request failed with status code 401. Retry the backend or edit the saved credentials.',
    ],
    ['zerodha not logged in, reply text only', 'zerodha', null, json(200, { logged_in: false, credentials_configured: true, error: 'Kite login required' }), true, 'Kite login required'],
    ['zerodha not logged in, recorded failure wins', 'zerodha', 'Broker backend stopped', json(200, { logged_in: false, credentials_configured: true, error: 'Kite login required' }), true, 'Broker backend stopped'],
    ['fyers not logged in, reply text wins', 'fyers', 'Fyers sign-in failed.', json(200, { logged_in: false, credentials_configured: true, error: 'Fyers token expired' }), true, 'Fyers token expired'],
    ['fyers not logged in, no reply text', 'fyers', 'Fyers sign-in failed.', json(200, { logged_in: false, credentials_configured: true, error: '' }), true, 'Fyers sign-in failed.'],
    ['non-text reply error counts as empty', 'dhan', null, json(200, { logged_in: false, credentials_configured: true, error: { x: 1 } }), true, ''],
    ['logged in with an error member', 'zerodha', 'old failure', json(200, { logged_in: true, credentials_configured: true, error: 'stale' }), true, ''],
  ])('%s', async (_name, broker, backendError, reply, hasStatus, error) => {
    installFakeBridge({ backend_get_status: () => ({ error: backendError }) });
    const urls = serve(() => reply);
    const result = await pollSession(broker);
    expect(result.error).toBe(error);
    expect(result.status !== null).toBe(hasStatus);
    expect(urls[0]).toMatch(broker === 'fyers' ? /\/api\/auth\/fyers\/status$/ : /\/api\/session$/);
  });

  it('treats a failing backend_get_status as no recorded failure', async () => {
    installFakeBridge({ backend_get_status: fails('nope') });
    serve(() => json(200, { logged_in: false, credentials_configured: true, error: 'Kite login required' }));
    expect((await pollSession('zerodha')).error).toBe('Kite login required');
  });

  it('asks no desktop command in a plain browser', async () => {
    serve(() => json(200, { logged_in: true, credentials_configured: true }));
    expect(await pollSession('zerodha')).toMatchObject({ error: '', status: { logged_in: true } });
  });

  it.each([
    [{ credentials_configured: false, logged_in: true }, 'configure'],
    [{ credentials_configured: true, logged_in: false }, 'login'],
    [{ credentials_configured: true, logged_in: true }, 'ready'],
  ])('readiness of %j is %s', (status, readiness) => {
    expect(sessionReadiness(status)).toBe(readiness);
  });
});

describe('useBrokerSessionGate', () => {
  afterEach(() => vi.useRealTimers());

  it('polls 1.5 s after each answer while enabled, resets when disabled, and stops', async () => {
    vi.useFakeTimers();
    let loggedIn = false;
    const urls = serve(() => json(200, { logged_in: loggedIn, credentials_configured: true, user_id: 'AB1' }));
    const { result, rerender } = renderHook(({ on }) => useBrokerSessionGate(on, 'zerodha'), {
      initialProps: { on: true },
    });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(result.current.status?.logged_in).toBe(false);
    expect(urls).toHaveLength(1);
    loggedIn = true;
    await act(() => vi.advanceTimersByTimeAsync(1_499));
    expect(urls).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(result.current.status?.logged_in).toBe(true);
    rerender({ on: false });
    expect(result.current.status).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(urls).toHaveLength(2);
  });

  it('retry invokes backend_retry and shows its failure', async () => {
    const bridge = installFakeBridge({
      backend_get_status: () => ({ error: null }),
      backend_retry: fails('Retry the backend from the main window.'),
    });
    serve(() => 'refuse');
    const { result } = renderHook(() => useBrokerSessionGate(false, 'dhan'));
    await act(() => result.current.retry());
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['backend_retry']);
    expect(result.current.error).toBe('Retry the backend from the main window.');
    bridge.handlers.backend_retry = () => null;
    await act(() => result.current.retry());
    expect(result.current.error).toBe('');
  });
});
