// Local and session storage that never break a screen: failures are logged with the caller's
// prefix and treated as absence (reads) or skipped (writes).

function readFrom(storage: () => Storage, key: string, failureLog: string): unknown {
  try {
    const raw = storage().getItem(key);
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

function writeTo(storage: () => Storage, key: string, value: unknown, failureLog: string): boolean {
  try {
    storage().setItem(key, JSON.stringify(value));
    return true;
  } catch (err) {
    console.error(failureLog, err);
    return false;
  }
}

const local = () => window.localStorage;
const session = () => window.sessionStorage;

export const readJson = (key: string, failureLog: string): unknown => readFrom(local, key, failureLog);
export const writeJson = (key: string, value: unknown, failureLog: string): boolean =>
  writeTo(local, key, value, failureLog);
export const readSessionJson = (key: string, failureLog: string): unknown =>
  readFrom(session, key, failureLog);
export const writeSessionJson = (key: string, value: unknown, failureLog: string): boolean =>
  writeTo(session, key, value, failureLog);

export function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}
