import { render, waitFor } from '@testing-library/react';
import type { OrderRecord } from '@/shared/stores/orders';
import { automation } from '@/shared/stores/automation';
import { orders } from '@/shared/stores/orders';
import { makeView } from '@/testing/automation-view';
import { DOC_KEY, fakeEngine, optionPosition, resetPage, ROW_KEY } from '@/automation-engine/testing/engine';
import {
  autoSlOffset,
  placements,
  placementStore,
  planAutomaticStops,
  useAutomaticStopLoss,
  type Placement,
} from '@/automation-engine/protection/automatic-stop-loss';
import { accountDerivatives } from '@/automation-engine/protection/position-keys';
import { useProtectionBridge } from '@/automation-engine/protection/protection-bridge';

const placement = (over: Partial<Placement> = {}): Placement => ({
  instrumentId: 41422,
  accountId: 'AB1234',
  productType: 'NRML',
  orderIds: ['O1'],
  baselineSellQty: 0,
  slOffset: 20,
  addedAt: 1_000,
  ...over,
});
const filled = (id: string, qty: number) => ({ [id]: { order_id: id, filled_quantity: qty } as OrderRecord });

describe("the order entry's SL offset", () => {
  it.each([
    ['absent', null, null],
    ['off', { autoSL: { enabled: false, value: 20 } }, null],
    ['on', { autoSL: { enabled: true, value: 20 } }, 20],
    ['on with a value as text', { autoSL: { enabled: true, value: '12.5' } }, 12.5],
    ['on without a usable value', { autoSL: { enabled: true, value: 0 } }, null],
  ])('%s', (_n, stored, offset) => {
    if (stored) window.sessionStorage.setItem('tradingTopBarSession_v2', JSON.stringify(stored));
    expect(autoSlOffset()).toBe(offset);
  });

  it('reads an unreadable entry as off', () => {
    window.sessionStorage.setItem('tradingTopBarSession_v2', '{');
    expect(autoSlOffset()).toBeNull();
  });
});

describe('planning', () => {
  it.each([
    ['entry price', optionPosition({ entry_price: 100, bep: 95, sell_avg: 90 }), 120],
    ['break-even without an entry price', optionPosition({ entry_price: 0, bep: 95, sell_avg: 90 }), 115],
    ['sell average without either', optionPosition({ entry_price: 0, bep: 0, sell_avg: 90 }), 110],
  ])('a filled sell that made the position shorter gets a stop at the %s plus the offset', (_n, row, stop) => {
    const plan = planAutomaticStops([placement()], accountDerivatives([row], 'AB1234'), {}, filled('O1', 65), 2_000);
    expect(plan).toEqual({ stops: { [ROW_KEY]: stop }, remaining: [] });
  });

  it.each([
    ['its order has not filled', optionPosition(), {}, filled('O1', 0)],
    ['the position sold no more than before', optionPosition({ sell_qty: 65 }), { baselineSellQty: 65 }, filled('O1', 65)],
    ['the position already has a stop', optionPosition(), { stopHeld: true }, filled('O1', 65)],
    ['the position is long', optionPosition({ net_qty: 65, buy_avg: 100 }), {}, filled('O1', 65)],
    ['another product', optionPosition({ product_type: 'MIS' }), {}, filled('O1', 65)],
  ])('waits while %s', (_n, row, over, book) => {
    const { stopHeld, ...rest } = over as { stopHeld?: boolean } & Partial<Placement>;
    const p = placement(rest);
    const plan = planAutomaticStops([p], accountDerivatives([row], 'AB1234'), stopHeld ? { [ROW_KEY]: 130 } : {}, book, 2_000);
    expect(plan).toEqual({ stops: {}, remaining: [p] });
  });

  it('drops a placement 30 s after it was added once none of its positions is short', () => {
    const flat = accountDerivatives([optionPosition({ net_qty: 0 })], 'AB1234');
    const short = accountDerivatives([optionPosition()], 'AB1234');
    const p = placement();
    expect(planAutomaticStops([p], flat, {}, {}, 30_999).remaining).toEqual([p]);
    expect(planAutomaticStops([p], flat, {}, {}, 31_000).remaining).toEqual([]);
    expect(planAutomaticStops([p], short, {}, {}, 99_000).remaining).toEqual([p]);
  });
});

function Engine() {
  const bridge = useProtectionBridge({ userId: 'AB1234', broker: 'zerodha', selectedIndex: 'NIFTY', selectedExpiry: '' });
  useAutomaticStopLoss(bridge.ready, 'AB1234');
  return null;
}

beforeEach(() => resetPage());

it('sends every new stop in one change and lets the placements go', async () => {
  const other = optionPosition({ exchange_instrument_id: 41423, trading_symbol: 'NIFTY26DEC24000PE', entry_price: 80 });
  const engine = fakeEngine(makeView());
  orders.mergeServerPositions([optionPosition(), other], 1);
  await automation.read();
  render(<Engine />);
  placements.add([placement(), placement({ instrumentId: '41423', orderIds: ['O2'] })]);
  orders.mergeServerOrders([filled('O1', 65).O1, filled('O2', 65).O2], true);
  await waitFor(() => expect(engine.saves).toHaveLength(1));
  expect(engine.saves[0]).toEqual({
    rowPatch: { rowSls: { [DOC_KEY]: 120, 'NFO:41423:NRML:NIFTY26DEC24000PE': 100 } },
  });
  expect(placementStore.getState().placements).toEqual([]);
});
