// What the page keeps for one broker account is forgotten when an account signs in or out, so
// that nothing of the previous account reaches the next one. The session-storage entries are
// removed here; a screen that holds per-account state in memory registers its own clean-up.

export const ACCOUNT_SESSION_KEYS = [
  'management-account-sl',
  'management-account-target',
  'management-row-sls',
  'management-row-targets',
  'management-row-trailing-configs',
  'tarsune-rules-form-data',
  'tarsune-straddle-engine',
] as const;

const hooks = new Set<() => void>();

/** Registers a clean-up run with every account change; the returned function unregisters it. */
export function registerAccountCleanup(hook: () => void): () => void {
  const entry = () => hook();
  hooks.add(entry);
  return () => {
    hooks.delete(entry);
  };
}

/** Runs on every broker sign-in and sign-out. One failing hook does not keep the others from running. */
export function runAccountCleanup(): void {
  for (const key of ACCOUNT_SESSION_KEYS) {
    try {
      window.sessionStorage.removeItem(key);
    } catch (err) {
      console.error('Account clean-up could not clear session storage:', err);
    }
  }
  for (const hook of [...hooks]) {
    try {
      hook();
    } catch (err) {
      console.error('Account clean-up hook failed:', err);
    }
  }
}
