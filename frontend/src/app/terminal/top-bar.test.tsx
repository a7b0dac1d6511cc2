import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { Tooltip } from 'radix-ui';
import { SettingsProvider } from '@/shared/settings/settings-provider';
import { marketData } from '@/shared/stores/market-data';
import { balanceStore } from '@/terminal/trading/balance-store';
import { TopBar, type TopBarProps } from '@/app/terminal/top-bar';

function renderBar(props: Partial<TopBarProps> = {}) {
  return render(
    <SettingsProvider authenticatedUserId={null}>
      <Tooltip.Provider>
        <TopBar
          brokerName="Zerodha Kite"
          selectedIndex="NIFTY"
          onIndexChange={() => {}}
          expiries={['2026-12-24', '2026-12-31']}
          selectedExpiry="2026-12-24"
          onExpiryChange={() => {}}
          underlyings={[{ key: 'BANKNIFTY' }, { key: 'NIFTY' }, { key: 'SENSEX' }]}
          subscriptions={[]}
          onOpenChart={() => {}}
          {...props}
        />
      </Tooltip.Provider>
    </SettingsProvider>,
  );
}

const itemOrder = (group: string) =>
  [...screen.getByRole('group', { name: group }).querySelectorAll<HTMLElement>(':scope > [data-item]')].map((e) => e.dataset.item);

beforeEach(() => {
  marketData.reset();
  balanceStore.setState({ balance: null, raw: null, loading: false });
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}', { status: 200 })));
});

it('shows the stored order of known items with the missing clock appended, and never Order Slicing', () => {
  localStorage.setItem(
    'tarsune-topbar-right-order-v2',
    JSON.stringify(['connection-status', 'bogus', 'margin-summary', 'settings', 'notifications', 'logs', 'theme-toggle']),
  );
  localStorage.setItem('tarsune-topbar-left-order', JSON.stringify(['freeze-limit', 'expiry', 'index-tabs']));
  renderBar();
  expect(itemOrder('Account')).toEqual([
    'connection-status',
    'margin-summary',
    'settings',
    'notifications',
    'logs',
    'theme-toggle',
    'clock',
  ]);
  expect(itemOrder('Market')).toEqual(['expiry', 'index-tabs', 'spot-prices', 'option-chain-view']);
  expect(screen.queryByText('Order Slicing')).toBeNull();
});

it('offers the indexes in house order and expiries in the date form, and hides a lone index', () => {
  const onIndexChange = vi.fn();
  const { unmount } = renderBar({ onIndexChange });
  const index = screen.getByLabelText('Index');
  expect(within(index).getAllByRole('option').map((o) => o.textContent)).toEqual(['NIFTY', 'SENSEX', 'BANKNIFTY']);
  fireEvent.change(index, { target: { value: 'SENSEX' } });
  expect(onIndexChange).toHaveBeenCalledWith('SENSEX');
  expect(within(screen.getByLabelText('Expiry')).getAllByRole('option').map((o) => o.textContent)).toEqual([
    '24-Dec-26',
    '31-Dec-26',
  ]);
  unmount();
  renderBar({ underlyings: [{ key: 'NIFTY' }] });
  expect(screen.queryByLabelText('Index')).toBeNull();
});

it('shows spot prices, the margin summary in money form and the lamps of both feeds', () => {
  marketData.setSpot('NIFTY', 24012.456);
  balanceStore.setState({ balance: { total: 1_250_000, available: 99_999.999, utilized: 1_150_000 }, raw: null, loading: false });
  act(() =>
    marketData.updateConnectionStatus(() => ({
      market: { connected: true, status: 'Connected' },
      interactive: { connected: false, status: 'Auth Failed', synced: false },
    })),
  );
  renderBar();
  expect(screen.getByText('24012.46')).toBeInTheDocument();
  expect(screen.getByText('INDIA VIX').closest('.spot')).toHaveTextContent('INDIA VIX--');
  expect(screen.getByText('12.50 L')).toBeInTheDocument();
  expect(screen.getByText('1,00,000')).toBeInTheDocument();
  expect(screen.getByLabelText('Market - Connected')).toHaveAttribute('data-state', 'connected');
  expect(screen.getByLabelText('Interactive - Auth Failed')).toHaveAttribute('data-state', 'error');
});

it('keeps the session and says so when logging out fails', async () => {
  const onLogout = vi.fn(async () => {
    throw new Error('Kite logout failed; please retry.');
  });
  renderBar({ onLogout });
  fireEvent.click(screen.getByRole('button', { name: 'Log out' }));
  expect(await screen.findByRole('alert')).toHaveTextContent(
    'Unable to log out. The current session is retained; please retry.',
  );
  expect(onLogout).toHaveBeenCalledTimes(1);
});

it('offers no log-out without a log-out action', () => {
  renderBar();
  expect(screen.queryByRole('button', { name: 'Log out' })).toBeNull();
  expect(screen.getByRole('button', { name: 'Trading Settings' })).toBeInTheDocument();
});

it('reorders an item held still for 400 ms and dropped on another, and keeps the order', () => {
  vi.useFakeTimers();
  renderBar();
  const clock = screen.getByRole('group', { name: 'Account' }).querySelector<HTMLElement>('[data-item="clock"]')!;
  const logs = screen.getByRole('group', { name: 'Account' }).querySelector<HTMLElement>('[data-item="logs"]')!;
  logs.getBoundingClientRect = () => ({ left: 100, right: 140, top: 0, bottom: 30, width: 40, height: 30, x: 100, y: 0, toJSON: () => ({}) });
  // A press that moves more than 5 px picks nothing up.
  fireEvent.pointerDown(clock, { button: 0, clientX: 500, clientY: 10 });
  fireEvent.pointerMove(clock, { clientX: 510, clientY: 10 });
  act(() => vi.advanceTimersByTime(450));
  fireEvent.pointerUp(clock, { clientX: 120, clientY: 10 });
  expect(itemOrder('Account')[4]).toBe('clock');

  fireEvent.pointerDown(clock, { button: 0, clientX: 500, clientY: 10 });
  act(() => vi.advanceTimersByTime(400));
  fireEvent.pointerMove(clock, { clientX: 120, clientY: 12 });
  fireEvent.pointerUp(clock, { clientX: 120, clientY: 12 });
  vi.useRealTimers();
  expect(itemOrder('Account')).toEqual(['theme-toggle', 'clock', 'logs', 'notifications', 'settings', 'margin-summary', 'connection-status']);
  expect(JSON.parse(localStorage.getItem('tarsune-topbar-right-order-v2')!)).toEqual(itemOrder('Account'));
});

it('offers a chart button beside a spot price whose index can be charted, and opens it', async () => {
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL) =>
      String(input).includes('/api/market/chart/instruments')
        ? new Response(
            JSON.stringify({
              spot_instruments: [{ instrumentId: 256265, underlying: 'NIFTY', optionType: 'SPOT', strike: 'SPOT' }],
            }),
            { status: 200, headers: { 'content-type': 'application/json' } },
          )
        : new Response('{}', { status: 200 }),
    ),
  );
  const onOpenChart = vi.fn();
  renderBar({ onOpenChart });
  fireEvent.click(await screen.findByRole('button', { name: 'Open NIFTY chart' }));
  expect(onOpenChart).toHaveBeenCalledWith({ instrumentId: 256265, underlying: 'NIFTY', optionType: 'SPOT', strike: 'SPOT' });
  // Sensex and VIX have no chart instrument in this list: no button.
  expect(screen.queryByRole('button', { name: 'Open SENSEX chart' })).toBeNull();
});
