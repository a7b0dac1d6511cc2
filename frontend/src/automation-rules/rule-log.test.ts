import { appendRuleLog, readRuleLog } from '@/automation-rules/rule-log';

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

it('keeps the 100 newest entries, newest first; the 101st pushes out the oldest', () => {
  for (let i = 1; i <= 101; i++) appendRuleLog({ message: `entry ${i}`, type: 'info', ruleUniqueId: 'r', index: 'NIFTY' }, new Date(Date.UTC(2026, 11, 17, 9, 0, i)));
  const log = JSON.parse(localStorage.getItem('tarsune-rules-logs')!) as { message: string; timestamp: string; id: string }[];
  expect(log).toHaveLength(100);
  expect(log[0]).toMatchObject({ message: 'entry 101', timestamp: '2026-12-17T09:01:41.000Z' });
  expect(log[99]!.message).toBe('entry 2');
  expect(new Set(log.map((e) => e.id)).size).toBe(100);
});

it('a storage failure is only written to the console', () => {
  const error = vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
    throw new Error('denied');
  });
  vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
    throw new Error('denied');
  });
  expect(() => appendRuleLog({ message: 'x', type: 'info', ruleUniqueId: 'r', index: 'NIFTY' })).not.toThrow();
  expect(readRuleLog()).toEqual([]);
  expect(error).toHaveBeenCalledWith('[RulesPanel] Failed to save rule log:', expect.any(Error));
});
