import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { loadTopBarSession, topBarSession } from '@/shared/stores/top-bar-session';

const KEY = 'tradingTopBarSession_v2';
const settings = { NIFTY: 5, SENSEX: 7, BANKNIFTY: 30 };

beforeEach(() => {
  sessionStorage.clear();
  topBarSession.reset();
});
afterEach(() => vi.restoreAllMocks());

it.each([
  ['nothing stored', undefined, { NIFTY: 5, SENSEX: 7, BANKNIFTY: 20 }, 10],
  [
    'stored switches on and a stored value',
    { autoHedgeSL: { enabled: true, strikeDistance: { NIFTY: 0, FINNIFTY: 25 } }, autoSL: { enabled: true, value: 4 } },
    { NIFTY: 1, SENSEX: 7, BANKNIFTY: 20, FINNIFTY: 20 },
    4,
  ],
  ['a negative stop-loss value', { autoSL: { value: -3 } }, { NIFTY: 5, SENSEX: 7, BANKNIFTY: 20 }, 0],
  ['unreadable text', 'not json', { NIFTY: 5, SENSEX: 7, BANKNIFTY: 20 }, 10],
])('loads with %s', (_name, stored, distances, value) => {
  if (stored !== undefined) sessionStorage.setItem(KEY, typeof stored === 'string' ? stored : JSON.stringify(stored));
  const loaded = loadTopBarSession(settings);
  expect(loaded).toEqual({ autoHedgeSL: { enabled: false, strikeDistance: distances }, autoSL: { enabled: false, value } });
});

it('stores every change again, with distances clamped', () => {
  topBarSession.init(settings);
  topBarSession.setHedge({ enabled: true, index: 'NIFTY', distance: 40 });
  expect(JSON.parse(sessionStorage.getItem(KEY)!).autoHedgeSL).toEqual({
    enabled: true,
    strikeDistance: { NIFTY: 20, SENSEX: 7, BANKNIFTY: 20 },
  });
});

it('a storage failure is only written to the console', () => {
  const error = vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
    throw new Error('quota');
  });
  topBarSession.init(settings);
  expect(() => topBarSession.setAutoSl({ value: 3 })).not.toThrow();
  expect(error).toHaveBeenCalledWith('[TopBarSession] Failed to save session preferences:', expect.any(Error));
});
