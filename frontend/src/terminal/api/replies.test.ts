// @vitest-environment node
import { readBalance, readBatchResult, readPayoff } from '@/terminal/api/replies';
import { batchOutcomeText } from '@/terminal/trading/order-placement-session';

describe('balance reply', () => {
  it('reads the shaped margin figures, texts included', () => {
    const b = readBalance({
      success: true,
      data: { Net: '150000.5', MarginUsed: '50000', NotionalCash: '120000', CollateralValue: '30000.5', UnrealizedMtomPrsnt: '-250', RealizedMtomPrsnt: '100', EntityId: 'AB1234' },
    });
    expect(b).toEqual({
      total: 150000.5,
      utilized: 50000,
      available: 100000.5,
      raw: { EntityId: 'AB1234', NotionalCash: 120000, CollateralValue: 30000.5, UnrealizedMtomPrsnt: -250, RealizedMtomPrsnt: 100 },
    });
  });

  it.each([
    ['not an object', 'oops'],
    ['unsuccessful', { success: false, error: 'x' }],
    ['no figures', { success: true, data: {} }],
    ['a figure that is not a number', { success: true, data: { Net: 'abc', MarginUsed: '1' } }],
  ])('refuses a reply that is %s', (_, body) => {
    expect(() => readBalance(body)).toThrow('The balance reply could not be read; the previous data is kept.');
  });
});

describe('order batch reply', () => {
  const slice = { source_index: 0, slice_index: 0, quantity: 75, requested_quantity: 75, retry_attempts: 0, warning: null, success: true, state: 'accepted', order_id: '1001', appOrderID: '1001', error: null };

  it('reads the totals and every slice', () => {
    const r = readBatchResult({
      success: true,
      data: { total: 2, succeeded: 1, failed: 1, results: [slice, { ...slice, source_index: 1, success: false, state: 'rejected', order_id: null, error: 'Insufficient funds' }] },
      message: '1 accepted, 1 failed or uncertain',
      error: null,
    });
    expect(r.succeeded).toBe(1);
    expect(r.results[1]).toMatchObject({ source_index: 1, state: 'rejected', error: 'Insufficient funds', order_id: null });
    expect(r.message).toBe('1 accepted, 1 failed or uncertain');
  });

  it.each([
    ['without data', { success: true }],
    ['with a slice lacking its state', { success: true, data: { total: 1, succeeded: 1, failed: 0, results: [{ source_index: 0, success: true }] } }],
    ['with results that are not a list', { success: true, data: { total: 1, succeeded: 1, failed: 0, results: {} } }],
    ['with a failed slice lacking both state and reason', { success: false, data: { total: 1, succeeded: 0, failed: 1, results: [{ source_index: 0, success: false, error: null }] } }],
  ])('refuses a reply %s', (_, body) => {
    expect(() => readBatchResult(body)).toThrow('The order placement reply could not be read; the previous data is kept.');
  });
});

describe('order batch refusals the back end explained', () => {
  it('reads a refused slice that names its reason but no state, as one of unknown fate', () => {
    const r = readBatchResult({
      success: false,
      error: 'instrument not found in registry: nse_fo/61304',
      data: { total: 1, succeeded: 0, failed: 1, results: [{ success: false, order_id: null, source_index: 0, error: 'instrument not found in registry: nse_fo/61304' }] },
    });
    expect(r.results[0]).toMatchObject({ success: false, state: 'unknown', error: 'instrument not found in registry: nse_fo/61304' });
    expect(batchOutcomeText(r)).toEqual({ text: 'instrument not found in registry: nse_fo/61304', type: 'error' });
  });

  it('fails a whole-batch refusal with its own text', () => {
    expect(() => readBatchResult({ success: false, error: 'positions cannot be empty' })).toThrow(/^positions cannot be empty$/);
  });
});

describe('payoff reply', () => {
  it('keeps the curves in price order and leaves out points the model could not value', () => {
    const p = readPayoff({
      success: true,
      underlying: 'NIFTY',
      expiry: '2026-12-24',
      spot: 24000.5,
      expiry_payoff: [
        { price: 24100, pnl: 50 },
        { price: 23900, pnl: -150 },
        { price: 24000, pnl: null },
      ],
      today_payoff: [],
      legs: [{}, {}],
      booked_pnl: 10,
      warnings: ['Spot price is stale'],
    });
    expect(p.expiryPayoff).toEqual([
      { price: 23900, pnl: -150 },
      { price: 24100, pnl: 50 },
    ]);
    expect(p).toMatchObject({ underlying: 'NIFTY', spot: 24000.5, legs: 2, bookedPnl: 10, warnings: ['Spot price is stale'] });
  });

  it.each([
    ['unsuccessful', { success: false }],
    ['with a point without a price', { success: true, expiry_payoff: [{ pnl: 1 }], today_payoff: [], legs: [] }],
    ['with a text as profit', { success: true, expiry_payoff: [{ price: 1, pnl: 'x' }], today_payoff: [], legs: [] }],
    ['without legs', { success: true, expiry_payoff: [], today_payoff: [] }],
  ])('refuses a reply %s', (_, body) => {
    expect(() => readPayoff(body)).toThrow('The payoff reply could not be read; the previous data is kept.');
  });
});
