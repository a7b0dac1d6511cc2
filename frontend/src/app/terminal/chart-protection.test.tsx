import { render } from '@testing-library/react';
import { defaultTradingSettings } from '@/shared/settings/trading-settings';
import { automation } from '@/shared/stores/automation';
import { orders } from '@/shared/stores/orders';
import { makeView } from '@/testing/automation-view';
import { buildSnapshot, executeChartAction, openOptionPositions } from '@/terminal/charts/chart-trading-host';
import type { ChartAction } from '@/terminal/charts/trading-bridge';
import { DOC_KEY, fakeEngine, optionPosition, resetPage } from '@/automation-engine/testing/engine';
import { runProtectionAction } from '@/automation-engine/protection/chart-actions';
import { useProtectionBridge } from '@/automation-engine/protection/protection-bridge';

// The chart windows' protection actions as the main window's chart host runs them.

const settings = { ...defaultTradingSettings(), userId: 'AB1234', chartTradingEnabled: true };
const row = optionPosition({ instrument_token: 41422, exchange: 'NFO', tradingsymbol: 'NIFTY26DEC24000CE', quantity: -65 });

function Bridge() {
  useProtectionBridge({ userId: 'AB1234', broker: 'zerodha', selectedIndex: 'NIFTY', selectedExpiry: '' });
  return null;
}

const run = (action: Record<string, unknown>) => {
  const snapshot = buildSnapshot(
    {
      ownerId: 'owner-1',
      broker: 'zerodha',
      settings,
      tradingConnected: true,
      tradingSynced: true,
      quotesLive: true,
      positions: openOptionPositions([row]),
      pendingOrders: [],
    },
    1,
  );
  return executeChartAction(action as ChartAction, snapshot, settings, (a) => runProtectionAction(a, [row], settings));
};

beforeEach(() => resetPage());

async function mounted(view = makeView()) {
  const engine = fakeEngine(view);
  orders.mergeServerPositions([row], 1);
  await automation.read();
  render(<Bridge />);
  return engine;
}

it.each([
  ['a stop-loss', { type: 'level', instrument_token: 41422, kind: 'SL', price: 120 }, { rowSls: { [DOC_KEY]: 120 } }],
  ['a cleared target', { type: 'level', instrument_token: 41422, kind: 'TP', price: null }, { rowTargets: { [DOC_KEY]: null } }],
  ['an exit fraction', { type: 'fraction', instrument_token: 41422, kind: 'TP', fraction: 0.5 }, { rowTargetExitFractions: { [DOC_KEY]: 0.5 } }],
])('a chart window sets %s through the editors', async (_n, action, rowPatch) => {
  const engine = await mounted();
  await run(action);
  expect(engine.saves).toEqual([{ rowPatch }]);
});

it('switches trailing on for a stop the chart set', async () => {
  const rows = { ...makeView().settings.rows, rowSls: { [DOC_KEY]: 120 } };
  const engine = await mounted(makeView({ settings: { rows } }));
  await run({ type: 'trailing', instrument_token: 41422, enabled: true });
  expect(engine.saves).toEqual([
    { rowPatch: { rowTrailingConfigs: { [DOC_KEY]: expect.objectContaining({ enabled: true, baseSL: 120 }) } } },
  ]);
});

it.each([
  ['a negative price', { type: 'level', instrument_token: 41422, kind: 'SL', price: -1 }, 'Enter a valid positive price'],
  ['trailing without a stop', { type: 'trailing', instrument_token: 41422, enabled: true }, 'Set an SL first before enabling trailing'],
  ['a fraction of 0.3', { type: 'fraction', instrument_token: 41422, kind: 'SL', fraction: 0.3 }, 'Invalid exit fraction'],
  ['another instrument', { type: 'level', instrument_token: 5, kind: 'SL', price: 120 }, 'No open position for this chart.'],
  ['a hold review', { type: 'review_pending' }, 'This chart action is not available in this terminal.'],
])('answers %s with the editor\'s refusal', async (_n, action, text) => {
  const engine = await mounted();
  await expect(run(action)).rejects.toThrow(text);
  expect(engine.saves).toEqual([]);
});

it('fails while the main window has no view of the client', async () => {
  const engine = await mounted(makeView({ account: 'XY9999' }));
  await expect(run({ type: 'level', instrument_token: 41422, kind: 'SL', price: 120 })).rejects.toThrow(
    'Wait for saved protection to synchronize',
  );
  expect(engine.saves).toEqual([]);
});
