import { priceActionChecks, priceCheckChecks, priceDiffChecks, straddleChecks } from '@/automation-rules/checks';
import { defaultPriceActionRule, defaultPriceCheckRule, defaultPriceDiffRule, defaultStraddleRule } from '@/automation-rules/rules';

// Each case starts from a rule that passes every check of its category and breaks one thing.
const diff = () => ({ ...defaultPriceDiffRule('NIFTY'), triggerValue: 10 });
const check = () => ({ ...defaultPriceCheckRule('NIFTY'), ceTriggerValue: 120 });
const action = () => ({ ...defaultPriceActionRule('NIFTY'), cePts: 20 });
const straddle = () => ({ ...defaultStraddleRule('NIFTY', '2026-12-24'), triggerValue: 200, quantity: 75, slPoints: 20, targetPoints: 40 });

const run = {
  diff: (patch: object) => priceDiffChecks({ ...diff(), ...patch }),
  check: (patch: object) => priceCheckChecks({ ...check(), ...patch }),
  action: (patch: object) => priceActionChecks({ ...action(), ...patch }),
  straddle: (patch: object) => straddleChecks({ ...straddle(), ...patch }),
};

it.each([
  ['diff', {}, {}],
  ['diff', { triggerValue: 0 }, { triggerValue: ['Threshold must be greater than 0'] }],
  ['diff', { way: 'sideways' }, { way: ['Way must be selected'] }],
  ['diff', { isAutoEnabled: true, autoUpdateMode: 'other' }, { autoUpdateMode: ['Auto update mode must be selected'] }],
  ['diff', { isAutoEnabled: false, autoUpdateMode: 'other', autoEnabledPercentage: 500 }, {}],
  ['diff', { isAutoEnabled: true, autoEnabledPercentage: 101 }, { autoEnabledPercentage: ['Percentage must be between 0 and 100'] }],
  ['check', {}, {}],
  ['check', { isAutoEnabled: true, autoEnabledPercentage: -1 }, { autoEnabledPercentage: ['Percentage must be between 0 and 100'] }],
  ['check', { isAutoEnabled: true, autoUpdateMode: null }, { autoUpdateMode: ['Auto update mode must be selected'] }],
  ['check', { ceTriggerValue: null }, { ceTriggerValue: ['At least one trigger value must be set'] }],
  ['check', { ceTriggerValue: 0 }, { ceTriggerValue: ['At least one trigger value must be set', 'CE trigger must be greater than 0'] }],
  ['check', { peTriggerValue: -2 }, { peTriggerValue: ['PE trigger must be greater than 0'] }],
  ['check', { action: 'hold' }, { action: ['Action must be selected'] }],
  ['check', { moveAwaySteps: 0 }, { moveAwaySteps: ['Steps must be at least 1'] }],
  ['check', { action: 'exit', moveAwaySteps: 0 }, {}],
  ['action', {}, {}],
  ['action', { cePts: null }, { cePts: ['At least one leg must have pts > 0'] }],
  ['action', { cePts: 0, pePts: 5 }, { cePts: ['CE pts must be greater than 0'] }],
  ['action', { pePts: 0 }, { pePts: ['PE pts must be greater than 0'] }],
  ['action', { action: 'hold' }, { action: ['Action must be selected'] }],
  ['action', { steps: 0 }, { steps: ['Steps must be at least 1'] }],
  ['straddle', {}, {}],
  ['straddle', { expiry: '' }, { expiry: ['Expiry is required'] }],
  ['straddle', { strikeMode: 'fixed', fixedStrike: null }, { fixedStrike: ['Fixed strike must be > 0'] }],
  ['straddle', { strikeMode: 'fixed', fixedStrike: 24000 }, {}],
  ['straddle', { side: 'hold' }, { side: ['Side must be buy or sell'] }],
  ['straddle', { comparator: '=' }, { comparator: ['Comparator must be > or <'] }],
  ['straddle', { triggerValue: 0 }, { triggerValue: ['Trigger value must be > 0'] }],
  ['straddle', { quantity: 0 }, { quantity: ['Quantity must be > 0'] }],
  ['straddle', { quantity: 37.5 }, { quantity: ['Quantity must be > 0'] }],
  ['straddle', { entryMode: 'conditional_slices', sliceQuantity: 37.5 }, { sliceQuantity: ['Slice quantity must be a positive whole number'] }],
  ['straddle', { entryMode: 'full_entry', sliceQuantity: 37.5 }, {}],
  ['straddle', { slPoints: 0 }, { slPoints: ['SL must be > 0'] }],
  ['straddle', { targetPoints: -1 }, { targetPoints: ['Target must be > 0'] }],
  ['straddle', { counter: 11 }, { counter: ['Counter must be 1-10'] }],
  ['straddle', { counter: 0 }, { counter: ['Counter must be 1-10'] }],
  ['straddle', { counter: 10 }, {}],
] as const)('%s rule with %j gives %j', (category, patch, expected) => {
  expect(run[category](patch)).toEqual(expected);
});
