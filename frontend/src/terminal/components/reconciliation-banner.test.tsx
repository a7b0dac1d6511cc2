import { act, fireEvent, render, screen } from '@testing-library/react';
import type { BrokerKey } from '@/shared/api/broker-connection';
import { deferred } from '@/testing/deferred';
import { ReconciliationBanner } from '@/terminal/components/reconciliation-banner';

const api = vi.hoisted(() => ({ get: vi.fn(), post: vi.fn() }));
vi.mock('@/shared/api/client', async (original) => ({
  ...(await original<typeof import('@/shared/api/client')>()),
  apiClient: { get: api.get, post: api.post, put: vi.fn(), delete: vi.fn() },
}));

const TEXT =
  'A Dhan order has an unknown result. Review the refreshed order book and positions before clearing the hold or retrying. An order may already have reached the broker.';
const REFRESH = 'Refresh Dhan orders and positions';
const CLEAR = 'I reviewed the broker orders; clear hold';
const REFRESH_FAILED = 'Dhan orders and positions could not be refreshed. Reconnect and retry.';
const CLEAR_FAILED = 'Dhan could not clear the hold. Refresh and review the broker reports again.';

type Reply = unknown | (() => unknown);
let replies: Record<string, Reply>;
let health: unknown;

const answer = (reply: Reply) => Promise.resolve(typeof reply === 'function' ? (reply as () => unknown)() : reply).then((data) => ({ status: 200, data }));

beforeEach(() => {
  vi.useFakeTimers();
  health = { pending_unknown: 1, pending_unknown_ids: ['corr-1'] };
  replies = {
    '/api/trading/orders': { success: true, orders: [] },
    '/api/trading/positions': { success: true, positions: [] },
  };
  api.get.mockReset().mockImplementation((path: string) => answer(path === '/api/trading/health' ? () => health : replies[path]));
  api.post.mockReset().mockImplementation(() => answer({ success: true }));
});
afterEach(() => vi.useRealTimers());

const healthReads = () => api.get.mock.calls.filter(([path]) => path === '/api/trading/health').length;

async function mount(broker: BrokerKey = 'dhan', onRefresh = vi.fn(async () => undefined)) {
  render(<ReconciliationBanner broker={broker} onRefresh={onRefresh} />);
  await act(async () => {});
  return onRefresh;
}
const click = async (name: string) => {
  fireEvent.click(screen.getByRole('button', { name }));
  await act(async () => {});
};
const poll = () => act(async () => vi.advanceTimersByTime(2_000));

describe('ReconciliationBanner', () => {
  it.each([
    ['no hold', { pending_unknown: 0, pending_unknown_ids: [] }],
    ['a missing count', { pending_unknown_ids: ['corr-1'] }],
    ['a non-numeric count', { pending_unknown: 'many', pending_unknown_ids: ['corr-1'] }],
    ['a null count', { pending_unknown: null }],
  ])('stays hidden with %s', async (_name, reply) => {
    health = reply;
    await mount();
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('shows the hold with only the refresh button, for Fyers from its health reply', async () => {
    health = { pending_unknown: 2, pending_unknown_ids: ['fy-1', 'fy-2'] };
    await mount('fyers');
    expect(screen.getByRole('status')).toHaveTextContent(
      'A Fyers order has an unknown result. Review the refreshed order book and positions before clearing the hold or retrying. An order may already have reached the broker.',
    );
    expect(screen.getByRole('button', { name: 'Refresh Fyers orders and positions' })).toBeEnabled();
    expect(screen.queryByRole('button', { name: CLEAR })).toBeNull();
  });

  it.each(['zerodha', 'kotak'] as const)('is never shown for %s, nor polls', async (broker) => {
    await mount(broker);
    await poll();
    expect(screen.queryByRole('status')).toBeNull();
    expect(api.get).not.toHaveBeenCalled();
  });

  it('polls 2,000 ms after each answer, failures included, and stops when unmounted', async () => {
    const first = deferred<unknown>();
    api.get.mockImplementationOnce(() => first.promise);
    const { unmount } = render(<ReconciliationBanner broker="dhan" onRefresh={async () => undefined} />);
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(healthReads()).toBe(1);
    await act(async () => first.reject(new Error('down')));
    await act(async () => vi.advanceTimersByTime(1_999));
    expect(healthReads()).toBe(1);
    await poll();
    expect(healthReads()).toBe(2);
    expect(screen.getByRole('status')).toHaveTextContent(TEXT);
    // A failed poll keeps what was shown.
    api.get.mockImplementationOnce(() => Promise.reject(new Error('down')));
    await poll();
    expect(screen.getByRole('status')).toHaveTextContent(TEXT);
    unmount();
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(healthReads()).toBe(3);
  });

  it('refreshes, then clears exactly the reviewed ids and hides at once', async () => {
    const onRefresh = await mount();
    await click(REFRESH);
    expect(api.get).toHaveBeenCalledWith('/api/trading/orders');
    expect(api.get).toHaveBeenCalledWith('/api/trading/positions');
    expect(onRefresh).toHaveBeenCalledTimes(1);
    // The hold grows after the review: the clear still sends what was reviewed.
    health = { pending_unknown: 2, pending_unknown_ids: ['corr-1', 'corr-2'] };
    await click(CLEAR);
    expect(api.post).toHaveBeenCalledWith('/api/trading/positions/refresh', { reviewed_correlations: ['corr-1'] });
    expect(onRefresh).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole('status')).toBeNull();
    // The back end still holds one: the next poll brings the banner back, not reviewed.
    await poll();
    expect(screen.getByRole('status')).toHaveTextContent(TEXT);
    expect(screen.queryByRole('button', { name: CLEAR })).toBeNull();
  });

  it('forgets the review when the polled ids change', async () => {
    await mount();
    await click(REFRESH);
    expect(screen.getByRole('button', { name: CLEAR })).toBeInTheDocument();
    await poll();
    expect(screen.getByRole('button', { name: CLEAR })).toBeInTheDocument();
    health = { pending_unknown: 2, pending_unknown_ids: ['corr-1', 'corr-2'] };
    await poll();
    expect(screen.queryByRole('button', { name: CLEAR })).toBeNull();
  });

  it.each([
    ['the order book says no success', () => (replies['/api/trading/orders'] = { success: false, error: 'Dhan API rejected request' })],
    ['the positions request fails', () => (replies['/api/trading/positions'] = () => Promise.reject(new Error('timeout')))],
    ['the ids are malformed', () => (health = { pending_unknown: 1, pending_unknown_ids: [7] })],
    ['the ids are missing', () => (health = { pending_unknown: 1 })],
  ])('a refresh fails with its one text when %s', async (_name, spoil) => {
    const onRefresh = await mount();
    spoil();
    await click(REFRESH);
    expect(screen.getByRole('alert')).toHaveTextContent(REFRESH_FAILED);
    expect(screen.queryByRole('button', { name: CLEAR })).toBeNull();
    expect(onRefresh).not.toHaveBeenCalled();
  });

  it.each([
    ['the back end refuses', () => Promise.reject(new Error('The Dhan uncertain order hold changed.'))],
    ['the reply says no success', () => Promise.resolve({ status: 200, data: { success: false } })],
  ])('a clear fails with its one text when %s and asks for a new review', async (_name, reply) => {
    await mount();
    await click(REFRESH);
    api.post.mockImplementationOnce(reply);
    await click(CLEAR);
    expect(screen.getByRole('alert')).toHaveTextContent(CLEAR_FAILED);
    expect(screen.getByRole('status')).toHaveTextContent(TEXT);
    expect(screen.queryByRole('button', { name: CLEAR })).toBeNull();
  });

  it('disables both buttons while an action runs', async () => {
    await mount();
    await click(REFRESH);
    const held = deferred<unknown>();
    replies['/api/trading/orders'] = () => held.promise;
    await click(REFRESH);
    expect(screen.getByRole('button', { name: REFRESH })).toBeDisabled();
    expect(screen.getByRole('button', { name: CLEAR })).toBeDisabled();
    await act(async () => held.resolve({ success: true }));
    expect(screen.getByRole('button', { name: REFRESH })).toBeEnabled();
    expect(screen.getByRole('button', { name: CLEAR })).toBeEnabled();
  });
});
