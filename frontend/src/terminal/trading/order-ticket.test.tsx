import { fireEvent, render, screen, within } from '@testing-library/react';
import { resetBrokerConnectionForTests } from '@/shared/api/broker-connection';
import { SettingsProvider } from '@/shared/settings/settings-provider';
import { sessionLeg } from '@/terminal/testing/session-legs';
import { fakeApi } from '@/testing/fake-api';
import { orderSession, orderSessionStore } from '@/terminal/trading/order-placement-session';
import { OrderPlacementSession } from '@/terminal/trading/order-ticket';

const leg = sessionLeg;

beforeEach(() => {
  resetBrokerConnectionForTests();
  orderSession.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

function renderTicket(ordersDisabled = '') {
  render(
    <SettingsProvider authenticatedUserId={null}>
      <OrderPlacementSession ordersDisabled={ordersDisabled} />
    </SettingsProvider>,
  );
}

it('places the picked legs as one batch, empties the ticket and keeps the focus on it', async () => {
  const sent = fakeApi({
    'POST /api/trading/orders': {
      body: {
        success: true,
        data: {
          total: 2,
          succeeded: 2,
          failed: 0,
          results: [0, 1].map((i) => ({ source_index: i, slice_index: 0, quantity: 65, success: true, state: 'accepted', order_id: `X${i}` })),
        },
        message: '2 accepted, 0 failed or uncertain',
      },
    },
  });
  orderSession.addLeg(leg(24000, 'CE'));
  orderSession.addLeg(leg(24000, 'PE'));
  renderTicket();
  expect(screen.getByRole('region', { name: 'Order ticket' })).toHaveTextContent('SELL NIFTY 24000 CE × 65');
  const place = screen.getByRole('button', { name: 'Place 2 orders' });
  place.focus();
  fireEvent.click(place);
  await vi.waitFor(() => expect(orderSessionStore.getState().legs).toHaveLength(0));
  expect((sent[0]!.body as { orders: unknown[] }).orders).toHaveLength(2);
  const ticket = screen.getByRole('region', { name: 'Order ticket' });
  await vi.waitFor(() => expect(ticket).toHaveFocus());
  expect(within(ticket).getByRole('status')).toHaveTextContent('2 accepted, 0 failed or uncertain');
  expect(within(ticket).queryByRole('listitem')).toBeNull();
  fireEvent.click(within(ticket).getByRole('button', { name: 'Close' }));
  expect(screen.queryByRole('region', { name: 'Order ticket' })).toBeNull();
});

it('shows the back end sentence of a refused batch and keeps the legs', async () => {
  fakeApi({ 'POST /api/trading/orders': { status: 400, body: { success: false, error: 'Quantity must be a positive multiple of the instrument lot size' } } });
  orderSession.addLeg(leg(24000, 'CE'));
  renderTicket();
  fireEvent.click(screen.getByRole('button', { name: 'Place 1 order' }));
  expect(await screen.findByRole('alert')).toHaveTextContent('Quantity must be a positive multiple of the instrument lot size');
  expect(orderSessionStore.getState().legs).toHaveLength(1);
});

it('cannot place while orders are blocked, and removes a leg', () => {
  orderSession.addLeg(leg(24000, 'CE'));
  orderSession.addLeg(leg(24100, 'CE'));
  renderTicket('Positions must be synchronized before placing orders');
  expect(screen.getByRole('button', { name: 'Place 2 orders' })).toBeDisabled();
  fireEvent.click(screen.getByRole('button', { name: 'Remove SELL 24100 CE' }));
  expect(screen.getByRole('button', { name: 'Place 1 order' })).toBeDisabled();
});
