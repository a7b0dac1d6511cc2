import { ACCOUNT_SESSION_KEYS, registerAccountCleanup, runAccountCleanup } from '@/shared/lib/account-cleanup';

it('removes the seven session entries, keeps others, and runs every registered hook even after one fails', () => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  for (const key of ACCOUNT_SESSION_KEYS) window.sessionStorage.setItem(key, '1');
  window.sessionStorage.setItem('halvex-top-bar', 'kept');
  const ran: string[] = [];
  const offRules = registerAccountCleanup(() => ran.push('rules'));
  const offBroken = registerAccountCleanup(() => {
    throw new Error('broken');
  });
  const offPins = registerAccountCleanup(() => ran.push('pins'));
  runAccountCleanup();
  expect(ACCOUNT_SESSION_KEYS).toEqual([
    'management-account-sl',
    'management-account-target',
    'management-row-sls',
    'management-row-targets',
    'management-row-trailing-configs',
    'tarsune-rules-form-data',
    'tarsune-straddle-engine',
  ]);
  expect(ACCOUNT_SESSION_KEYS.filter((k) => window.sessionStorage.getItem(k) !== null)).toEqual([]);
  expect(window.sessionStorage.getItem('halvex-top-bar')).toBe('kept');
  expect(ran).toEqual(['rules', 'pins']);

  // An unregistered hook no longer runs.
  offRules();
  offBroken();
  runAccountCleanup();
  expect(ran).toEqual(['rules', 'pins', 'pins']);
  offPins();
});
