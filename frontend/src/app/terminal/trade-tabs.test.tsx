import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { SettingsProvider } from '@/shared/settings/settings-provider';
import { TradeTabsContent, TradeTabsHeader, useTradeTab, type TradeTabsProps } from '@/app/terminal/trade-tabs';

function Tabs(props: Partial<TradeTabsProps>) {
  const all: TradeTabsProps = {
    refreshOrders: async () => {},
    updatePositions: async () => {},
    ordersDisabled: '',
    selectedIndex: '',
    selectedExpiry: '',
    chartInstrument: null,
    ...props,
  };
  const tab = useTradeTab(all);
  return (
    <SettingsProvider authenticatedUserId={null}>
      <TradeTabsHeader {...all} active={tab.active} select={tab.select} />
      <TradeTabsContent {...all} active={tab.active} />
    </SettingsProvider>
  );
}

function Controlled() {
  const [tab, setTab] = useState<TradeTabsProps['activeTab']>('orders');
  return (
    <>
      <span data-testid="terminal-tab">{tab}</span>
      <Tabs activeTab={tab} onTabChange={setTab} />
    </>
  );
}

beforeEach(() => {
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{"success":false}', { status: 200 })));
});

it('lists the seven tabs in order, separated by bars, starting at Rules', () => {
  render(<Tabs />);
  expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual([
    'Rules',
    'Chart',
    'MTM Chart',
    'Payoff',
    'ATM Straddle',
    'Orders',
    'Positions',
  ]);
  expect(screen.getAllByText('|')).toHaveLength(6);
  expect(screen.getByRole('tab', { name: 'Rules' })).toHaveAttribute('aria-selected', 'true');
});

it.each([
  ['Payoff', {}, 'Select an underlying to view the payoff graph.'],
  ['ATM Straddle', { selectedIndex: 'NIFTY' }, 'Select an underlying and expiry to view the ATM straddle chart.'],
  ['Orders', {}, 'No orders to show.'],
  ['Positions', {}, 'No positions to show.'],
])('the %s tab without data says %s', (tab, props, text) => {
  render(<Tabs {...props} />);
  fireEvent.click(screen.getByRole('tab', { name: tab }));
  expect(screen.getByText(text)).toBeInTheDocument();
});

it('keeps the rules tab mounted while hidden and unmounts the others', () => {
  render(<Tabs />);
  const rules = screen.getByRole('tabpanel');
  fireEvent.click(screen.getByRole('tab', { name: 'Orders' }));
  expect(rules).toBeInTheDocument();
  expect(rules).not.toBeVisible();
  expect(screen.getByRole('button', { name: 'Refresh orders' })).toBeInTheDocument();
  fireEvent.click(screen.getByRole('tab', { name: 'Positions' }));
  expect(screen.queryByRole('button', { name: 'Refresh orders' })).toBeNull();
  expect(screen.getByRole('button', { name: 'Update positions' })).toBeInTheDocument();
});

it('follows the terminal tab and tells the terminal of a choice, also from the arrow keys', () => {
  render(<Controlled />);
  expect(screen.getByRole('tab', { name: 'Orders' })).toHaveAttribute('aria-selected', 'true');
  fireEvent.keyDown(screen.getByRole('tab', { name: 'Orders' }), { key: 'ArrowRight' });
  expect(screen.getByTestId('terminal-tab')).toHaveTextContent('positions');
  expect(screen.getByRole('tab', { name: 'Positions' })).toHaveFocus();
});
