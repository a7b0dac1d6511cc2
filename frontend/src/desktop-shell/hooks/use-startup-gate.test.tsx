import { act, render, screen } from '@testing-library/react';
import { StartupStatusScreen } from '@/desktop-shell/components/startup-status-screen';
import { delayFor, useStartupGate } from '@/desktop-shell/hooks/use-startup-gate';

const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } });

function Harness() {
  const gate = useStartupGate();
  return (
    <>
      <StartupStatusScreen state={gate.state} onRetry={gate.retry} />
      <output>master:{String(gate.masterExists)}</output>
    </>
  );
}

let market: () => Response | 'refuse';
let masterExists = false;
beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      if (url.endsWith('/api/market/master/status')) return json({ exists: masterExists });
      const r = market();
      if (r === 'refuse') throw new TypeError('Failed to fetch');
      return r;
    }),
  );
});
afterEach(() => vi.useRealTimers());

it.each([
  [1, 1000],
  [3, 3000],
  [5, 5000],
  [9, 5000],
])('attempt %i waits %i ms', (n, d) => expect(delayFor(n)).toBe(d));

it('after three failed tries shows attempt 3 with a 3-second countdown and Retry now', async () => {
  market = () => 'refuse';
  render(<Harness />);
  expect(screen.getByRole('heading')).toHaveTextContent('Starting backend');
  await act(() => vi.advanceTimersByTimeAsync(0));
  expect(screen.getByRole('heading')).toHaveTextContent('Waiting for backend');
  expect(screen.getByText('Backend is still unavailable or logging in. Failed to fetch')).toBeInTheDocument();
  expect(screen.getByText('Attempt 1, retrying in 1s')).toBeInTheDocument();
  expect(screen.queryByRole('button', { name: /Retry now/ })).toBeNull();
  await act(() => vi.advanceTimersByTimeAsync(999));
  await act(() => vi.advanceTimersByTimeAsync(1));
  expect(screen.getByText('Attempt 2, retrying in 2s')).toBeInTheDocument();
  await act(() => vi.advanceTimersByTimeAsync(2_000));
  expect(screen.getByText('Attempt 3, retrying in 3s')).toBeInTheDocument();
  expect(screen.getByRole('button', { name: /Retry now/ })).toBeInTheDocument();

  act(() => screen.getByRole('button', { name: /Retry now/ }).click());
  expect(screen.getByRole('heading')).toHaveTextContent('Starting backend');
  await act(() => vi.advanceTimersByTimeAsync(0));
  expect(screen.getByText('Attempt 1, retrying in 1s')).toBeInTheDocument();
});

it('offers Retry now after the fifth not-logged-in reply, then reaches Ready without a master', async () => {
  let replies = 0;
  market = () => (++replies <= 5 ? json({ logged_in: false }) : json({ logged_in: true }));
  masterExists = false;
  render(<Harness />);
  await act(() => vi.advanceTimersByTimeAsync(0));
  expect(screen.getByRole('heading')).toHaveTextContent('Waiting for login');
  for (const d of [1000, 2000, 3000, 4000]) await act(() => vi.advanceTimersByTimeAsync(d));
  expect(screen.getByText('Attempt 5, retrying in 5s')).toBeInTheDocument();
  expect(screen.getByRole('button', { name: /Retry now/ })).toBeInTheDocument();
  await act(() => vi.advanceTimersByTimeAsync(5000));
  expect(screen.getByRole('heading')).toHaveTextContent('Ready');
  expect(screen.getByText('master:false')).toBeInTheDocument();
  const calls = (fetch as unknown as { mock: { calls: unknown[] } }).mock.calls.length;
  await act(() => vi.advanceTimersByTimeAsync(30_000));
  expect((fetch as unknown as { mock: { calls: unknown[] } }).mock.calls.length).toBe(calls);
});
