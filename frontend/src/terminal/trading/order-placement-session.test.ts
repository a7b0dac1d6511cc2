import { ApiError } from '@/shared/api/client';
import { defaultTradingSettings } from '@/shared/settings/trading-settings';
import { orders } from '@/shared/stores/orders';
import type { BatchResult, SliceResult } from '@/terminal/api/replies';
import { sessionLeg } from '@/terminal/testing/session-legs';
import { exitLeg } from '@/terminal/trading/exit-positions';
import {
  buildOrderLegs,
  orderSession,
  orderSessionStore,
  placeSession,
} from '@/terminal/trading/order-placement-session';
import { submissionGuard } from '@/shared/stores/submission-guard';

const leg = sessionLeg;

const slice = (source_index: number, state: string): SliceResult => ({
  source_index,
  slice_index: 0,
  quantity: 65,
  success: state === 'accepted',
  state,
  order_id: state === 'accepted' ? `O${source_index}` : null,
  warning: null,
  error: state === 'accepted' ? null : 'Insufficient funds',
});

const batch = (states: string[]): BatchResult => {
  const results = states.map((s, i) => slice(i, s));
  const succeeded = results.filter((r) => r.success).length;
  return {
    success: succeeded > 0 || succeeded === results.length,
    total: results.length,
    succeeded,
    failed: results.length - succeeded,
    results,
    message: `${succeeded} accepted, ${results.length - succeeded} failed or uncertain`,
    error: null,
  };
};

beforeEach(() => {
  orderSession.clear();
  orderSession.addLeg(leg(24000, 'CE', 'SELL'));
  orderSession.addLeg(leg(24000, 'PE', 'SELL'));
});

it('sends the legs as one batch under the order defaults, with protection and freeze limit', async () => {
  const settings = defaultTradingSettings();
  settings.marketProtection = { enabled: true, percentage: 3 };
  const place = vi.fn(async () => batch(['accepted', 'accepted']));
  expect(await placeSession(settings, place)).toBe(true);
  expect(place).toHaveBeenCalledWith([
    { exchange: 'NFO', instrument_token: 240001, transaction_type: 'SELL', product: 'NRML', order_type: 'MARKET', quantity: 65, validity: 'DAY', market_protection_pct: 3, freeze_limits: { NIFTY: 1755 } },
    { exchange: 'NFO', instrument_token: 240002, transaction_type: 'SELL', product: 'NRML', order_type: 'MARKET', quantity: 65, validity: 'DAY', market_protection_pct: 3, freeze_limits: { NIFTY: 1755 } },
  ]);
  expect(orderSessionStore.getState()).toMatchObject({ legs: [], placing: false, error: '' });
});

it.each([
  ['keeps only the leg the broker refused', () => batch(['accepted', 'rejected']), [240002], '1 accepted, 1 failed or uncertain Insufficient funds'],
  ['keeps no leg whose outcome is unknown', () => batch(['unknown', 'rejected']), [240002], '0 accepted, 2 failed or uncertain Insufficient funds'],
])('after a partial batch it %s', async (_, reply, tokens, error) => {
  await placeSession(defaultTradingSettings(), vi.fn(async () => reply()));
  expect(orderSessionStore.getState().legs.map((l) => l.instrumentToken)).toEqual(tokens);
  expect(orderSessionStore.getState().error).toBe(error);
});

it.each([
  ['a refusal of the request keeps every leg to correct', new ApiError('Order side must be BUY or SELL', 'response', 400), 2],
  ['an unknown outcome keeps none, so nothing is sent twice', new ApiError('Order request outcome unknown. Reconcile orders before retrying.', 'no-response'), 0],
  ['a broker failure keeps none', new ApiError('Order outcome unknown; reconcile orders before retrying', 'response', 502), 0],
])('%s', async (_, err, left) => {
  const before = submissionGuard.manualSnapshotToken();
  await placeSession(defaultTradingSettings(), vi.fn(async () => Promise.reject(err)));
  expect(orderSessionStore.getState().legs).toHaveLength(left);
  expect(orderSessionStore.getState().error).toBe(err.message);
  expect(submissionGuard.manualReconciled(before)).toBe(false);
});

it('tells of the sell legs that reached the broker, with the sold quantity before the batch', async () => {
  orders.mergeServerPositions([{ exchange_instrument_id: 240001, product_type: 'NRML', sell_qty: 130 }], 1);
  orderSession.addLeg(leg(24100, 'CE', 'BUY'));
  const onSold = vi.fn();
  await placeSession(defaultTradingSettings(), vi.fn(async () => batch(['accepted', 'rejected', 'accepted'])), onSold);
  expect(onSold).toHaveBeenCalledWith([{ instrumentToken: 240001, productType: 'NRML', orderIds: ['O0'], baselineSellQty: 130 }]);
  orders.reset();
});

it('places nothing while a batch is in flight', async () => {
  let finish: (r: BatchResult) => void = () => {};
  const place = vi.fn(() => new Promise<BatchResult>((r) => (finish = r)));
  const first = placeSession(defaultTradingSettings(), place);
  expect(await placeSession(defaultTradingSettings(), place)).toBe(false);
  finish(batch(['accepted', 'accepted']));
  await first;
  expect(place).toHaveBeenCalledTimes(1);
});

it('builds a limit-free market leg without protection when protection is off', () => {
  const settings = defaultTradingSettings();
  settings.freezeLimitEnabled = false;
  expect(buildOrderLegs([{ id: 1, ...leg(24000, 'CE', 'BUY') }], settings)[0]).toEqual({
    exchange: 'NFO',
    instrument_token: 240001,
    transaction_type: 'BUY',
    product: 'NRML',
    order_type: 'MARKET',
    quantity: 65,
    validity: 'DAY',
  });
});

describe('exit legs', () => {
  const position = { exchange_segment: 'NFO', trading_symbol: 'NIFTY26DEC24000CE', exchange_instrument_id: 240001, product_type: 'NRML', market_lot: 65, net_qty: -195 };

  it.each([
    [100, 'BUY', 195],
    [50, 'BUY', 65],
    [20, null, 0],
  ])('exiting %i%% of a short of three lots buys back %s %i', (pct, side, qty) => {
    const l = exitLeg(position, pct, defaultTradingSettings());
    if (side === null) expect(l).toBeNull();
    else expect(l).toMatchObject({ transaction_type: side, quantity: qty, exit_position: true, instrument_token: 240001, product: 'NRML', exchange: 'NFO' });
  });

  it('has nothing to exit in a flat position', () => {
    expect(exitLeg({ ...position, net_qty: 0 }, 100, defaultTradingSettings())).toBeNull();
  });
});
