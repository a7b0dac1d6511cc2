import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { resetBrokerConnectionForTests } from '@/shared/api/broker-connection';
import { soundPlayer } from '@/shared/notifications/sound-player';
import { ToastHost } from '@/shared/notifications/toast';
import { SettingsProvider } from '@/shared/settings/settings-provider';
import { livePrices } from '@/shared/stores/live-prices';
import { orders } from '@/shared/stores/orders';
import { fakeApi } from '@/testing/fake-api';
import { ManagementTable } from '@/terminal/trading/management-table';
import { OrdersTable, OrdersToolbar } from '@/terminal/trading/orders-table';
import { PositionsTable, PositionsToolbar } from '@/terminal/trading/positions-table';
import { tableViewsStore } from '@/terminal/trading/table-views';

const order = (id: string, status: string, at: string) => ({
  order_id: id,
  status,
  tradingsymbol: `NIFTY26DEC${id}CE`,
  exchange: 'NFO',
  transaction_type: 'SELL',
  quantity: 65,
  filled_quantity: status === 'COMPLETE' ? 65 : 0,
  pending_quantity: 0,
  cancelled_quantity: 0,
  average_price: status === 'COMPLETE' ? 101.5 : 0,
  price: 0,
  trigger_price: 0,
  order_timestamp: at,
  exchange_update_timestamp: null,
});

const position = (token: number, symbol: string, net: number, sell: number, buy: number, mtm: number) => ({
  exchange_segment: 'NFO',
  trading_symbol: symbol,
  exchange_instrument_id: token,
  product_type: 'NRML',
  market_lot: 65,
  net_qty: net,
  buy_amount: buy,
  sell_amount: sell,
  multiplier: 1,
  last_price: 100,
  entry_price: 100,
  bep: 100,
  mtm,
});

beforeEach(() => {
  resetBrokerConnectionForTests();
  orders.reset();
  livePrices.clear();
  tableViewsStore.setState({ orderFilter: 'all', positionFilter: 'all' });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

it('lists orders newest first, filters them and cancels an open one', async () => {
  const sent = fakeApi({ 'POST /api/trading/orders/24000/cancel': { body: { success: true, order_id: '24000' } } });
  orders.mergeServerOrders(
    [order('24000', 'OPEN', '2026-12-16 09:20:00'), order('24100', 'COMPLETE', '2026-12-16 09:25:00')],
    true,
  );
  render(
    <>
      <ToastHost />
      <OrdersToolbar onRefresh={() => {}} />
      <OrdersTable />
    </>,
  );
  const rows = () => within(screen.getByRole('table', { name: 'Orders' })).getAllByRole('row').slice(1);
  expect(rows().map((r) => (r as HTMLTableRowElement).cells[1]!.textContent)).toEqual(['NIFTY26DEC24100CE', 'NIFTY26DEC24000CE']);
  expect(within(rows()[0]!).getByText('101.50')).toBeInTheDocument();
  expect(screen.getByLabelText('Order count')).toHaveTextContent('2 orders');
  fireEvent.change(screen.getByLabelText('Filter'), { target: { value: 'open' } });
  expect(rows()).toHaveLength(1);
  expect(screen.getByLabelText('Order count')).toHaveTextContent('1 orders');
  fireEvent.click(screen.getByRole('button', { name: 'Cancel order 24000' }));
  expect(await screen.findByText('Cancellation requested for order 24000.')).toBeInTheDocument();
  expect(sent.map((s) => `${s.method} ${s.path}`)).toEqual(['POST /api/trading/orders/24000/cancel']);
});

it('says so when a cancellation reply cannot be read', async () => {
  fakeApi({ 'DELETE /api/trading/orders': { body: ['not', 'a', 'reply'] } });
  orders.mergeServerOrders([order('24000', 'OPEN', '2026-12-16 09:20:00')], true);
  render(
    <>
      <ToastHost />
      <OrdersToolbar onRefresh={() => {}} />
    </>,
  );
  fireEvent.click(screen.getByRole('button', { name: 'Cancel all' }));
  expect(await screen.findByText('The cancel all reply could not be read; the previous data is kept.')).toBeInTheDocument();
});

it('shows positions with an MTM that follows the live price, and the chosen columns', () => {
  orders.mergeServerPositions([position(240001, 'NIFTY26DEC24000CE', -65, 6500, 0, 0), position(240002, 'NIFTY26DEC24000PE', 0, 5600, 5000, 600)]);
  render(
    <>
      <PositionsToolbar onUpdate={() => {}} />
      <PositionsTable />
    </>,
  );
  const row = () => screen.getByRole('cell', { name: 'NIFTY26DEC24000CE' }).closest('tr')!;
  act(() => livePrices.setPrice(240001, 90));
  expect(within(row()).getByText('650')).toHaveClass('profit');
  act(() => livePrices.setPrice(240001, 112.5));
  expect(within(row()).getByText('-812.5')).toHaveClass('loss');
  expect(within(row()).getByText('112.50')).toBeInTheDocument();
  fireEvent.click(screen.getByLabelText('Realized'));
  expect(screen.getByRole('columnheader', { name: 'Realized' })).toBeInTheDocument();
  fireEvent.change(screen.getByLabelText('Filter'), { target: { value: 'closed' } });
  expect(screen.queryByRole('cell', { name: 'NIFTY26DEC24000CE' })).toBeNull();
  expect(screen.getByRole('cell', { name: 'NIFTY26DEC24000PE' })).toBeInTheDocument();
});

it('exits every open position as exit orders and plays the filled tone once all are accepted', async () => {
  const play = vi.spyOn(soundPlayer, 'play').mockResolvedValue();
  const accepted = (i: number) => ({ source_index: i, slice_index: 0, quantity: 65, requested_quantity: 65, retry_attempts: 0, warning: null, success: true, state: 'accepted', order_id: `E${i}`, appOrderID: null, error: null });
  const sent = fakeApi({
    'POST /api/trading/orders': {
      body: { success: true, data: { total: 2, succeeded: 2, failed: 0, results: [accepted(0), accepted(1)] }, message: '2 accepted, 0 failed or uncertain', error: null },
    },
  });
  orders.mergeServerPositions([
    position(240001, 'NIFTY26DEC24000CE', -65, 6500, 0, 0),
    position(240003, 'NIFTY26DEC24100CE', 130, 0, 13000, 0),
    position(240002, 'NIFTY26DEC24000PE', 0, 5600, 5000, 600),
  ]);
  render(
    <SettingsProvider authenticatedUserId={null}>
      <ToastHost />
      <ManagementTable ordersDisabled="" />
    </SettingsProvider>,
  );
  expect(screen.getByText('2 open positions')).toBeInTheDocument();
  fireEvent.click(screen.getByRole('button', { name: 'Exit all' }));
  expect(await screen.findByText('2 accepted, 0 failed or uncertain')).toBeInTheDocument();
  expect(sent[0]!.body).toEqual({
    orders: [
      { exchange: 'NFO', instrument_token: 240001, transaction_type: 'BUY', product: 'NRML', order_type: 'MARKET', quantity: 65, validity: 'DAY', exit_position: true },
      { exchange: 'NFO', instrument_token: 240003, transaction_type: 'SELL', product: 'NRML', order_type: 'MARKET', quantity: 130, validity: 'DAY', exit_position: true },
    ],
  });
  expect(play).toHaveBeenCalledWith('filled');
});

it('refuses an exit percentage outside 1 to 100 beside the field and focuses it', () => {
  const sent = fakeApi({});
  orders.mergeServerPositions([position(240001, 'NIFTY26DEC24000CE', -65, 6500, 0, 0)]);
  render(
    <SettingsProvider authenticatedUserId={null}>
      <ManagementTable ordersDisabled="" />
    </SettingsProvider>,
  );
  const field = screen.getByLabelText('Exit percentage');
  fireEvent.change(field, { target: { value: '150' } });
  fireEvent.click(screen.getByRole('button', { name: 'Exit %' }));
  expect(field).toHaveAttribute('aria-invalid', 'true');
  expect(field).toHaveAccessibleDescription('Enter a whole percentage from 1 to 100.');
  expect(field).toHaveFocus();
  expect(sent).toHaveLength(0);
});

it('exits a percentage in whole lots and names each position that share rounds down to no lot', async () => {
  const accepted = { source_index: 0, slice_index: 0, quantity: 130, success: true, state: 'accepted', order_id: 'E0', warning: null, error: null };
  const sent = fakeApi({
    'POST /api/trading/orders': { body: { success: true, data: { total: 1, succeeded: 1, failed: 0, results: [accepted] }, message: '1 accepted, 0 failed or uncertain', error: null } },
  });
  orders.mergeServerPositions([
    position(240003, 'NIFTY26DEC24100CE', 260, 0, 26000, 0),
    position(240001, 'NIFTY26DEC24000CE', -65, 6500, 0, 0),
  ]);
  render(
    <SettingsProvider authenticatedUserId={null}>
      <ToastHost />
      <ManagementTable ordersDisabled="" />
    </SettingsProvider>,
  );
  fireEvent.change(screen.getByLabelText('Exit percentage'), { target: { value: '50' } });
  fireEvent.click(screen.getByRole('button', { name: 'Exit %' }));
  expect(await screen.findByText('NIFTY26DEC24000CE: 50% of 65 is less than one lot of 65; it is not exited.')).toBeInTheDocument();
  expect(await screen.findByText('1 accepted, 0 failed or uncertain')).toBeInTheDocument();
  expect(sent[0]!.body).toEqual({
    orders: [{ exchange: 'NFO', instrument_token: 240003, transaction_type: 'SELL', product: 'NRML', order_type: 'MARKET', quantity: 130, validity: 'DAY', exit_position: true }],
  });
});
