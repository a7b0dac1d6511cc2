import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { notificationHistory } from '@/shared/notifications/history';
import { ChartTradingBar } from '@/terminal/charts/chart-trading-bar';
import { chartConnection, resetChartConnection } from '@/terminal/charts/trading-bridge';

// The chart window's protection controls send the level, fraction and trailing actions for the
// chart's open position; a refusal from the main window is shown as an error.

const instrument = { instrumentId: 111, underlying: 'NIFTY', optionType: 'CE' as const, strike: 24000 };

function connect(positions: unknown[], dispatch = vi.fn(async () => {})) {
  chartConnection.setState({
    online: true,
    dispatch,
    snapshot: { scope: { ownerId: 'o', userId: 'AB1234', generation: 'zerodha' }, context: 'c', revision: 1, enabled: true, ready: true, positions },
  });
  return dispatch;
}

afterEach(() => resetChartConnection());

it('sends the stop-loss, target, exit shares and trailing of the open position', async () => {
  const dispatch = connect([{ instrument_token: 111, quantity: -75 }]);
  render(<ChartTradingBar instrument={instrument} />);
  await userEvent.type(screen.getByRole('textbox', { name: 'Stop-loss price' }), '150');
  await userEvent.click(screen.getByRole('button', { name: 'Set SL' }));
  await userEvent.click(screen.getByRole('button', { name: 'Set TP' }));
  await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Target exit' }), '0.5');
  await userEvent.click(screen.getByRole('button', { name: 'Trail on' }));
  await userEvent.click(screen.getByRole('button', { name: 'Trail off' }));
  expect(dispatch.mock.calls.map((c) => (c as unknown[])[0])).toEqual([
    { type: 'level', instrument_token: 111, kind: 'SL', price: 150 },
    { type: 'level', instrument_token: 111, kind: 'TP', price: null },
    { type: 'fraction', instrument_token: 111, kind: 'TP', fraction: 0.5 },
    { type: 'trailing', instrument_token: 111, enabled: true },
    { type: 'trailing', instrument_token: 111, enabled: false },
  ]);
});

it("shows the main window's refusal", async () => {
  connect([{ instrument_token: 111, quantity: -75 }], vi.fn(async () => Promise.reject(new Error('Enter a valid positive price'))));
  render(<ChartTradingBar instrument={instrument} />);
  await userEvent.type(screen.getByRole('textbox', { name: 'Stop-loss price' }), '-1');
  await userEvent.click(screen.getByRole('button', { name: 'Set SL' }));
  await waitFor(() => expect(notificationHistory.page(5)[0]).toMatchObject({ type: 'error', message: 'Enter a valid positive price' }));
});

it('offers no protection controls without an open position in the instrument', () => {
  connect([{ instrument_token: 222, quantity: -75 }]);
  render(<ChartTradingBar instrument={instrument} />);
  expect(screen.queryByRole('button', { name: 'Set SL' })).toBeNull();
});
