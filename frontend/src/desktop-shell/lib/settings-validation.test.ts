import { defaultTradingSettings } from '@/shared/settings/trading-settings';
import {
  freezeLimitProblem,
  protectionProblem,
  settleProtection,
  snapToLot,
  strikeDistanceProblem,
} from '@/desktop-shell/lib/settings-validation';

describe('settings checks', () => {
  it.each([
    [1000, 65, 'Must be multiple of lot size (65)'],
    [975, 65, null],
    [20000, 65, 'Must be multiple of lot size (65)'],
    [10400, 65, 'Must be 1-10000'],
    [0, 65, 'Must be 1-10000'],
    [5, 0, null],
  ])('freeze limit %d with lot %d', (freeze, lot, expected) => {
    const s = defaultTradingSettings();
    s.freezeLimits.NIFTY = freeze;
    s.lotSizes.NIFTY = lot;
    expect(freezeLimitProblem(s, 'NIFTY')).toBe(expected);
  });

  it.each([
    [1000, 65, 0, 10000, 975],
    [20000, 65, 0, 10000, 10000],
    [0, 65, 0, 10000, 65],
    [10, 65, 0, 10000, 65],
    [100, 0, 25, 10000, 100],
    [100, -3, 0, 10000, 100],
    [NaN, 40, 0, 1_000_000, 40],
  ])('snaps %d to lot %d (store %d, cap %d)', (value, rowLot, storeLot, cap, expected) => {
    expect(snapToLot(value, rowLot, storeLot, cap)).toBe(expected);
  });

  it('checks protection and hedge distance only while they are on', () => {
    const s = defaultTradingSettings();
    s.marketProtection = { enabled: false, percentage: 50 };
    s.autoHedge.strikeDistance.NIFTY = 2.5;
    expect(protectionProblem(s)).toBeNull();
    expect(strikeDistanceProblem(s, 'NIFTY')).toBeNull();
    s.marketProtection.enabled = true;
    s.autoHedge.enabled = true;
    expect(protectionProblem(s)).toBe('Must be 0.1-10%');
    expect(strikeDistanceProblem(s, 'NIFTY')).toBe('Must be 1-20');
  });

  it.each([
    ['0.04', 0.1],
    ['3.27', 3.3],
    ['', 5],
    ['x', 5],
    ['12', 10],
  ])('a protection of %s settles at %d', (text, expected) => {
    expect(settleProtection(text)).toBe(expected);
  });
});
