import { isRecord } from '@/shared/lib/storage';

// The option chain's view choices: which view is shown, which views are offered, which Greeks
// the straddle and strangle views list, and how strangle legs are paired.

export const CHAIN_VIEWS = ['ltp', 'greek', 'oi'] as const;
export type ChainView = (typeof CHAIN_VIEWS)[number];
export const GREEKS = ['iv', 'delta', 'gamma', 'theta', 'vega', 'rho'] as const;
export type Greek = (typeof GREEKS)[number];
export const PAIRING_MODES = ['distance', 'similarPremium', 'similarDelta'] as const;
export type StranglePairingMode = (typeof PAIRING_MODES)[number];

export interface OptionChainView {
  displayView: ChainView;
  enabledViews: Record<ChainView, boolean>;
  selectedGreeks: { straddle: Greek[]; strangle: Greek[] };
  stranglePairingMode: StranglePairingMode;
}

export function defaultOptionChainView(): OptionChainView {
  return {
    displayView: 'ltp',
    enabledViews: { ltp: true, greek: true, oi: true },
    selectedGreeks: { straddle: [...GREEKS], strangle: [...GREEKS] },
    stranglePairingMode: 'distance',
  };
}

function greekList(v: unknown): Greek[] {
  if (!Array.isArray(v)) return [...GREEKS];
  const kept = v.filter((g): g is Greek => (GREEKS as readonly unknown[]).includes(g));
  return kept.length > 0 ? kept : [...GREEKS];
}

function firstEnabled(enabled: Record<ChainView, boolean>): ChainView {
  return CHAIN_VIEWS.find((v) => enabled[v]) ?? 'ltp';
}

export function normalizeOptionChainView(raw: unknown): OptionChainView {
  const src = isRecord(raw) ? raw : {};
  const ev = isRecord(src.enabledViews) ? src.enabledViews : {};
  const enabledViews = {
    ltp: ev.ltp !== false,
    greek: ev.greek !== false,
    oi: ev.oi !== false,
  };
  const sg = isRecord(src.selectedGreeks) ? src.selectedGreeks : {};
  const pairing = (PAIRING_MODES as readonly unknown[]).includes(src.stranglePairingMode)
    ? (src.stranglePairingMode as StranglePairingMode)
    : 'distance';
  let displayView: ChainView = (CHAIN_VIEWS as readonly unknown[]).includes(src.displayView)
    ? (src.displayView as ChainView)
    : 'ltp';
  if (!enabledViews[displayView]) displayView = firstEnabled(enabledViews);
  return {
    displayView,
    enabledViews,
    selectedGreeks: { straddle: greekList(sg.straddle), strangle: greekList(sg.strangle) },
    stranglePairingMode: pairing,
  };
}

type Listener = (state: OptionChainView) => void;

function sameView(a: OptionChainView, b: OptionChainView): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/** One page-wide store; a change that leaves the state equal notifies nobody. */
export function createOptionChainViewStore() {
  let state = defaultOptionChainView();
  const listeners = new Set<Listener>();
  const commit = (next: OptionChainView) => {
    if (sameView(state, next)) return;
    state = next;
    for (const l of [...listeners]) l(state);
  };
  return {
    getState: () => state,
    subscribe(l: Listener): () => void {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    setDisplayView(view: ChainView) {
      if (!state.enabledViews[view]) return;
      commit({ ...state, displayView: view });
    },
    setEnabledViews(patch: Partial<Record<ChainView, boolean>>) {
      const enabledViews = { ...state.enabledViews, ...patch };
      const displayView = enabledViews[state.displayView] ? state.displayView : firstEnabled(enabledViews);
      commit({ ...state, enabledViews, displayView });
    },
    setSelectedGreeks(kind: 'straddle' | 'strangle', greeks: Greek[]) {
      commit({ ...state, selectedGreeks: { ...state.selectedGreeks, [kind]: greekList(greeks) } });
    },
    setStranglePairingMode(mode: StranglePairingMode) {
      commit({ ...state, stranglePairingMode: mode });
    },
    setState(patch: Partial<OptionChainView> | unknown) {
      commit(normalizeOptionChainView({ ...state, ...(isRecord(patch) ? patch : {}) }));
    },
  };
}

export type OptionChainViewStore = ReturnType<typeof createOptionChainViewStore>;

export const optionChainViewStore = createOptionChainViewStore();
