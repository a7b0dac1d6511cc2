import { highestLegs, shortOptions, withInstruments } from '@/automation-rules/positions';
import { defaultPriceCheckRule } from '@/automation-rules/rules';

const pos = (id: number, optionType: string, strike: number, net = -75, extra: object = {}) => ({
  account_id: 'AB1234',
  exchange_instrument_id: id,
  trading_symbol: `NIFTY${strike}${optionType}`,
  net_qty: net,
  instrument: { underlying: 'NIFTY', optionType, strike, expiry: '2026-12-24' },
  ...extra,
});

const prices: Record<number, number> = { 1: 100, 2: 150, 3: 150, 4: 80, 5: 300 };
const priceOf = (id: number) => prices[id];

it('keeps the short CE and PE positions of the signed-in account only', () => {
  const rows = [pos(1, 'CE', 24000), pos(5, 'CE', 24500, 75), pos(6, 'FUT', 0), pos(7, 'PE', 23500, -75, { account_id: 'OTHER' }), pos(4, 'PE', 23800)];
  expect(shortOptions(rows, 'AB1234').map((s) => s.id)).toEqual([1, 4]);
});

it('picks the highest-priced CE and PE per underlying; a later one wins only when strictly higher', () => {
  const legs = highestLegs(shortOptions([pos(1, 'CE', 24000), pos(2, 'CE', 24100), pos(3, 'CE', 24200), pos(4, 'PE', 23800)], 'AB1234'), priceOf);
  expect(legs.get('NIFTY')?.CE?.id).toBe(2);
  expect(legs.get('NIFTY')?.PE?.id).toBe(4);
});

it('fills the legs from the chosen positions and leaves an unchanged rule as it is', () => {
  const legs = highestLegs(shortOptions([pos(2, 'CE', 24100), pos(4, 'PE', 23800)], 'AB1234'), priceOf).get('NIFTY');
  const rule = withInstruments(defaultPriceCheckRule('NIFTY'), legs, priceOf, false);
  expect(rule).toMatchObject({
    ceInstrumentId: 2,
    ceStrike: 24100,
    ceTradingSymbol: 'NIFTY24100CE',
    ceExpiry: '2026-12-24',
    peInstrumentId: 4,
    peStrike: 23800,
    peTradingSymbol: 'NIFTY23800PE',
    peExpiry: '2026-12-24',
  });
  expect(withInstruments(rule, legs, priceOf, false)).toBe(rule);
});

it.each([
  ['the current trigger', { ceTriggerValue: 90 }, 225, true],
  ['the last trigger when none is set', { ceTriggerValue: null, lastCeTriggerValue: 90 }, 225, true],
  ['no trigger at all', { ceTriggerValue: null }, null, false],
])('a percentage re-arm with %s', (_name, triggers, trigger, enabled) => {
  const before = { ...defaultPriceCheckRule('NIFTY'), isAutoEnabled: true, autoUpdateMode: 'percentage', autoEnabledPercentage: 50, ceInstrumentId: 1, ceStrike: 24000, ceExpiry: '2026-12-24', ...triggers };
  const legs = highestLegs(shortOptions([pos(2, 'CE', 24100)], 'AB1234'), priceOf).get('NIFTY');
  const after = withInstruments(before, legs, priceOf, true);
  expect(after.ceInstrumentId).toBe(2);
  expect(after.ceTriggerValue).toBe(trigger);
  expect(after.enabled).toBe(enabled);
});
