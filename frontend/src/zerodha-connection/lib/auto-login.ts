// The Kite login screen opens the login page by itself once per page load, unless the user has
// just logged out (then only the button starts it). Kept in sessionStorage so a reload after a
// logout does not reopen the login page either.

const SUPPRESS_KEY = 'kite-auto-login-suppressed';
let startedThisPage = false;

export function suppressAutoKiteLogin(): void {
  try {
    window.sessionStorage.setItem(SUPPRESS_KEY, '1');
  } catch {
    // Without storage the suppression lasts for this page only.
  }
  startedThisPage = true;
}

export function clearAutoKiteLoginSuppression(): void {
  try {
    window.sessionStorage.removeItem(SUPPRESS_KEY);
  } catch {
    // Nothing to clear.
  }
}

/** True once per page load, when the automatic login may run. */
export function claimAutoKiteLogin(): boolean {
  if (startedThisPage) return false;
  let suppressed = false;
  try {
    suppressed = window.sessionStorage.getItem(SUPPRESS_KEY) === '1';
  } catch {
    suppressed = false;
  }
  startedThisPage = true;
  return !suppressed;
}

export function resetAutoKiteLoginForTests(): void {
  startedThisPage = false;
}
