// Local storage that never breaks a screen: failures are logged with the caller's prefix and
// treated as absence (reads) or skipped (writes).

export function readJson(key: string, failureLog: string): unknown {
  try {
    const raw = window.localStorage.getItem(key);
    if (raw === null) return undefined;
    try {
      return JSON.parse(raw) as unknown;
    } catch {
      return undefined;
    }
  } catch (err) {
    console.error(failureLog, err);
    return undefined;
  }
}

export function writeJson(key: string, value: unknown, failureLog: string): boolean {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
    return true;
  } catch (err) {
    console.error(failureLog, err);
    return false;
  }
}

export function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}
