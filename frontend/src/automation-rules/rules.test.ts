import { RULE_INDICES, emptyForm, formFromRules, parseDecimal, parseWhole, withRows } from '@/automation-rules/rules';

it('fills every category with one default rule per index, in the index order', () => {
  const form = withRows(emptyForm(), '2026-12-24');
  for (const list of Object.values(form)) expect(list.map((r: { index: string }) => r.index)).toEqual([...RULE_INDICES]);
  expect(form.priceDiffRules[0]).toMatchObject({ enabled: false, triggerValue: 0, way: 'move_away', isAutoEnabled: false, autoUpdateMode: 'fixed', autoEnabledPercentage: 50 });
  expect(form.priceCheckRules[0]).toMatchObject({ ruleKey: 'NIFTY', ceTriggerValue: null, peTriggerValue: null, action: 'move_away', moveAwaySteps: 1 });
  expect(form.priceActionRules[0]).toMatchObject({ ruleKey: 'NIFTY', cePts: null, pePts: null, action: 'move', steps: 1 });
  expect(form.straddleRules[0]).toMatchObject({ expiry: '2026-12-24', strikeMode: 'atm_offset', fixedStrike: null, atmOffset: 0, side: 'sell', comparator: '>', counter: 1, autoHedgeDistance: 5, executedCount: 0 });
  expect(new Set(Object.values(form).flat().map((r: { uniqueId: string }) => r.uniqueId)).size).toBe(24);
});

it('drops rules of other indices except an executing price-difference rule, and gives a missing mode "fixed"', () => {
  const form = withRows(
    formFromRules({
      priceDiffRules: [
        { uniqueId: 'a', enabled: true, index: 'NIFTYNEXT50', isExecuting: true },
        { uniqueId: 'b', enabled: true, index: 'CRUDE' },
        { uniqueId: 'c', enabled: false, index: 'NIFTY' },
      ],
      priceCheckRules: [{ uniqueId: 'd', enabled: false, index: 'SENSEX', autoUpdateMode: 'percentage' }],
      straddleRules: [{ uniqueId: 'e', enabled: true, index: 'NIFTYNEXT50' }],
    }),
    '',
  );
  expect(form.priceDiffRules.map((r) => r.uniqueId).slice(0, 2)).toEqual(['a', 'c']);
  expect(form.priceDiffRules[1]!.autoUpdateMode).toBe('fixed');
  expect(form.priceCheckRules[0]).toMatchObject({ uniqueId: 'd', autoUpdateMode: 'percentage' });
  expect(form.straddleRules.some((r) => r.uniqueId === 'e')).toBe(false);
  expect(form.straddleRules).toHaveLength(6);
});

it('keeps the very same form when nothing needs correcting', () => {
  const form = withRows(emptyForm(), '');
  expect(withRows(form, '')).toBe(form);
});

it.each([
  ['12.5', 12.5, 12],
  ['1,250.75', 1250.75, 1250],
  ['abc', 0, 1],
  ['', 0, 1],
  ['0', 0, 1],
  ['3', 3, 3],
])('typed %j reads as decimal %d and whole %d', (text, decimal, whole) => {
  expect(parseDecimal(text)).toBe(decimal);
  expect(parseWhole(text)).toBe(whole);
});
