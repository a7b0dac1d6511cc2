import { activeRuleLines, type ActiveContext } from '@/automation-rules/active-rules';
import { shortOptions } from '@/automation-rules/positions';
import { defaultPriceActionRule, defaultPriceCheckRule, defaultPriceDiffRule, defaultStraddleRule, emptyForm, type RulesForm } from '@/automation-rules/rules';

const ctx = (over: Partial<ActiveContext> = {}): ActiveContext => ({
  armed: false,
  straddleActive: [],
  straddleCounts: {},
  shorts: [],
  strikeStep: (i) => ({ NIFTY: 50, BANKNIFTY: 100 })[i] ?? 50,
  ...over,
});
const form = (over: Partial<RulesForm>): RulesForm => ({ ...emptyForm(), ...over });
const describe_ = (f: RulesForm, c = ctx()) => activeRuleLines(f, c).map((l) => [l.name, l.description]);

it('says nothing for disabled rules', () => {
  expect(describe_(form({ priceDiffRules: [defaultPriceDiffRule('NIFTY')], straddleRules: [defaultStraddleRule('NIFTY', '')] }))).toEqual([]);
});

it.each([
  [{ isAutoEnabled: false }, 'When price difference of NIFTY highest CE vs PE is greater than 12.50 → Move Away'],
  [{ isAutoEnabled: true, autoUpdateMode: 'fixed' }, 'When price difference of NIFTY highest CE vs PE is greater than 12.50 → Move Away (auto fixed)'],
  [{ isAutoEnabled: true, autoUpdateMode: 'percentage', autoEnabledPercentage: 30, way: 'move_closer' }, 'When price difference of NIFTY highest CE vs PE is greater than 12.50 → Move Closer (auto 30%)'],
])('price difference %j', (patch, text) => {
  const rule = { ...defaultPriceDiffRule('NIFTY'), enabled: true, triggerValue: 12.5, ...patch };
  expect(describe_(form({ priceDiffRules: [rule] }))).toEqual([['Price Diff 1', text]]);
});

it('numbers the rules of a category over its enabled rules', () => {
  const rules = ['NIFTY', 'SENSEX', 'BANKNIFTY'].map((index, i) => ({ ...defaultPriceDiffRule(index), enabled: i !== 1, triggerValue: 5 }));
  expect(describe_(form({ priceDiffRules: rules })).map(([n]) => n)).toEqual(['Price Diff 1', 'Price Diff 2']);
});

it('price check: one line per set and unfinished leg, moving away by the steps', () => {
  const rule = {
    ...defaultPriceCheckRule('NIFTY'),
    enabled: true,
    moveAwaySteps: 2,
    ceTriggerValue: 120,
    ceStrike: 24000,
    ceInstrumentId: 11,
    peTriggerValue: 95.5,
    peStrike: 23500,
    peInstrumentId: 12,
  };
  expect(describe_(form({ priceCheckRules: [rule] }))).toEqual([
    ['Price Check 1', 'When LTP of 24000 CE is greater than 120.00 move away to 24100 CE'],
    ['Price Check 1', 'When LTP of 23500 PE is greater than 95.50 move away to 23400 PE'],
  ]);
  expect(describe_(form({ priceCheckRules: [{ ...rule, action: 'exit', peCompleted: true }] }))).toEqual([
    ['Price Check 1', 'When LTP of 24000 CE is greater than 120.00 exit position'],
  ]);
});

it('price action: an upper and a lower line per leg with an entry price', () => {
  const shorts = shortOptions(
    [{ exchange_instrument_id: 21, net_qty: -15, entry_price: 200, instrument: { underlying: 'BANKNIFTY', optionType: 'PE', strike: 52000 } }],
    '',
  );
  const rule = { ...defaultPriceActionRule('BANKNIFTY'), enabled: true, pePts: 30, peStrike: 52000, peInstrumentId: 21, cePts: 10, ceStrike: 52500, ceInstrumentId: 22 };
  expect(describe_(form({ priceActionRules: [rule] }), ctx({ shorts }))).toEqual([
    ['Price Action 1', 'When LTP of 52000 PE is greater than 230.00 move to 51900 PE'],
    ['Price Action 1', 'When LTP of 52000 PE is less than 170.00 move to 52100 PE'],
  ]);
});

it.each([
  ['disarmed', ctx(), 'SELL ATM +0 > 180 · Disarmed · 0/3'],
  ['armed with a count', ctx({ armed: true, straddleCounts: { 'straddleRules:s1': 2 } }), 'SELL ATM +0 > 180 · Armed · 2/3'],
  ['in position', ctx({ armed: true, straddleActive: ['straddleRules:s1'] }), 'SELL ATM +0 > 180 · In position · 0/3'],
])('straddle %s', (_name, c, text) => {
  const rule = { ...defaultStraddleRule('NIFTY', ''), uniqueId: 's1', enabled: true, triggerValue: 180, counter: 3 };
  expect(describe_(form({ straddleRules: [rule] }), c)).toEqual([['NIFTY Straddle', text]]);
});

it('a disabled straddle still in a cycle is listed, with a fixed strike or a negative offset', () => {
  const fixed = { ...defaultStraddleRule('NIFTY', ''), strikeMode: 'fixed', fixedStrike: 24000, side: 'buy', comparator: '<', triggerValue: 150, cycleActive: true };
  const offset = { ...defaultStraddleRule('SENSEX', ''), atmOffset: -2, triggerValue: 300, protectionActive: true };
  expect(describe_(form({ straddleRules: [fixed, offset] })).map(([, d]) => d)).toEqual([
    'BUY 24000 < 150 · Disarmed · 0/1',
    'SELL ATM -2 > 300 · Disarmed · 0/1',
  ]);
});
