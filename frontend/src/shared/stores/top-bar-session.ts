import { createStore, useStore } from '@/shared/lib/store';
import { isRecord, readSessionJson, writeSessionJson } from '@/shared/lib/storage';

// The auto-hedge and auto-stop-loss preferences of this browser session, shared by the top bar
// and the straddle rules. Both switches start off with every new page load; the distances come
// from the trading settings with the session's own choices laid over them.

export const TOP_BAR_SESSION_KEY = 'tradingTopBarSession_v2';
const LOG_READ = '[TopBarSession] Failed to read session preferences:';
const LOG_WRITE = '[TopBarSession] Failed to save session preferences:';
export const DEFAULT_AUTO_SL = 10;
export const DEFAULT_HEDGE_DISTANCE = 5;

export interface TopBarSession {
  autoHedgeSL: { enabled: boolean; strikeDistance: Record<string, number> };
  autoSL: { enabled: boolean; value: number };
}

export const clampDistance = (v: number): number =>
  Number.isFinite(v) ? Math.min(20, Math.max(1, Math.round(v))) : DEFAULT_HEDGE_DISTANCE;
const clampAutoSl = (v: number): number => (Number.isFinite(v) ? Math.max(0, v) : DEFAULT_AUTO_SL);

/** The preferences as a page load starts them: `settingsDistances` overlaid with the stored ones. */
export function loadTopBarSession(settingsDistances: Record<string, number>): TopBarSession {
  const stored = readSessionJson(TOP_BAR_SESSION_KEY, LOG_READ);
  const s = isRecord(stored) ? stored : {};
  const hedge = isRecord(s.autoHedgeSL) ? s.autoHedgeSL : {};
  const storedDistances = isRecord(hedge.strikeDistance) ? hedge.strikeDistance : {};
  const strikeDistance: Record<string, number> = {};
  for (const [k, v] of Object.entries(settingsDistances)) strikeDistance[k] = clampDistance(v);
  for (const [k, v] of Object.entries(storedDistances)) {
    if (typeof v === 'number') strikeDistance[k] = clampDistance(v);
  }
  const sl = isRecord(s.autoSL) ? s.autoSL : {};
  return {
    autoHedgeSL: { enabled: false, strikeDistance },
    autoSL: { enabled: false, value: typeof sl.value === 'number' ? clampAutoSl(sl.value) : DEFAULT_AUTO_SL },
  };
}

export const topBarSessionStore = createStore<TopBarSession | null>(() => null);

export const topBarSession = {
  /** Loads once per page; later calls keep what the session already holds. */
  init(settingsDistances: Record<string, number>): TopBarSession {
    const current = topBarSessionStore.getState();
    if (current) return current;
    const loaded = loadTopBarSession(settingsDistances);
    topBarSessionStore.setState(loaded, true);
    return loaded;
  },
  setHedge(patch: { enabled?: boolean; index?: string; distance?: number }): void {
    const st = topBarSessionStore.getState();
    if (!st) return;
    const strikeDistance = { ...st.autoHedgeSL.strikeDistance };
    if (patch.index !== undefined && patch.distance !== undefined) strikeDistance[patch.index] = clampDistance(patch.distance);
    topBarSession.replace({
      ...st,
      autoHedgeSL: { enabled: patch.enabled ?? st.autoHedgeSL.enabled, strikeDistance },
    });
  },
  setAutoSl(patch: { enabled?: boolean; value?: number }): void {
    const st = topBarSessionStore.getState();
    if (!st) return;
    topBarSession.replace({
      ...st,
      autoSL: {
        enabled: patch.enabled ?? st.autoSL.enabled,
        value: patch.value === undefined ? st.autoSL.value : clampAutoSl(patch.value),
      },
    });
  },
  replace(next: TopBarSession): void {
    topBarSessionStore.setState(next, true);
    writeSessionJson(TOP_BAR_SESSION_KEY, next, LOG_WRITE);
  },
  /** Test seam: forget the loaded preferences. */
  reset(): void {
    topBarSessionStore.setState(null, true);
  },
};

export function useTopBarSession<T>(selector: (s: TopBarSession | null) => T): T {
  return useStore(topBarSessionStore, selector);
}
