import { createStore, useStore } from '@/shared/lib/store';

// The market data store: option chains by (index, expiry), ATM strikes, spot prices, indicative
// closes and the feed connection indicators. Ticks are written here by the stream hub and read
// by screens through selectors, never through React state.

export interface FeedStatus {
  connected: boolean;
  status: string;
}

/** The order feed as the trading gate sees it (front-door/lib/trading-gate.ts is its one writer). */
export interface InteractiveStatus extends FeedStatus {
  synced: boolean;
  synchronizing?: boolean;
  /** Why the last sync failed; empty when it did not. */
  error?: string;
}

export interface ConnectionStatus {
  market: FeedStatus;
  interactive: InteractiveStatus;
}

export type ChainRow = Record<string, unknown> & { strike: number };

export interface ChainState {
  rows: ChainRow[];
  atmStrike: number | null;
}

export interface MarketDataState {
  chains: Record<string, ChainState>;
  spots: Record<string, number>;
  indicativeCloses: Record<string, unknown>;
  connection: ConnectionStatus;
}

export const INITIAL_CONNECTION: ConnectionStatus = {
  market: { connected: false, status: 'Connecting to broker market feed' },
  interactive: { connected: false, status: 'Connecting to broker order feed', synced: false },
};

export function chainKey(index: string, expiry: string): string {
  return `${index.toUpperCase()}|${expiry}`;
}

const finite = (v: unknown): number | null =>
  typeof v === 'number' && Number.isFinite(v) ? v : null;

function sidePrefix(optionType: unknown): 'ce' | 'pe' | null {
  if (optionType === 'CE') return 'ce';
  if (optionType === 'PE') return 'pe';
  return null;
}

function updateRow(
  state: MarketDataState,
  index: unknown,
  expiry: unknown,
  strike: unknown,
  patch: (row: ChainRow) => ChainRow,
): MarketDataState {
  if (typeof index !== 'string' || typeof expiry !== 'string') return state;
  const s = finite(strike);
  if (s === null) return state;
  const key = chainKey(index, expiry);
  const chain = state.chains[key];
  if (!chain) return state;
  const at = chain.rows.findIndex((r) => r.strike === s);
  if (at < 0) return state;
  const rows = chain.rows.slice();
  rows[at] = patch(rows[at] as ChainRow);
  return { ...state, chains: { ...state.chains, [key]: { ...chain, rows } } };
}

export const marketDataStore = createStore<MarketDataState>(() => ({
  chains: {},
  spots: {},
  indicativeCloses: {},
  connection: INITIAL_CONNECTION,
}));

export const marketData = {
  setChainSnapshot(index: string, expiry: string, rows: ChainRow[], atmStrike: number | null) {
    marketDataStore.setState((st) => ({
      chains: { ...st.chains, [chainKey(index, expiry)]: { rows, atmStrike } },
    }));
  },
  /** An `option_chain_delta`: the price (and Greeks) of one side of one strike. */
  applyDelta(delta: Record<string, unknown>) {
    const side = sidePrefix(delta.option_type);
    if (!side) return;
    marketDataStore.setState((st) =>
      updateRow(st, delta.index, delta.expiry, delta.strike, (row) => {
        const next: ChainRow = { ...row, [`${side}_price`]: finite(delta.price) };
        if (delta.greeks !== undefined) next[`${side}_greeks`] = delta.greeks;
        const ce = finite(next.ce_price);
        const pe = finite(next.pe_price);
        next.straddle = ce !== null && pe !== null ? ce + pe : null;
        return next;
      }),
    );
  },
  /** An `oi_update`: the open interest of one side of one strike. */
  applyOpenInterest(update: Record<string, unknown>) {
    const side = sidePrefix(update.option_type);
    if (!side) return;
    marketDataStore.setState((st) =>
      updateRow(st, update.index, update.expiry, update.strike, (row) => ({
        ...row,
        [`${side}_oi`]: finite(update.open_interest),
      })),
    );
  },
  applyAtmUpdate(index: string, expiry: string, atmStrike: number | null) {
    marketDataStore.setState((st) => {
      const key = chainKey(index, expiry);
      const chain = st.chains[key] ?? { rows: [], atmStrike: null };
      return { chains: { ...st.chains, [key]: { ...chain, atmStrike } } };
    });
  },
  setSpot(index: string, spot: number | null) {
    marketDataStore.setState((st) => {
      const spots = { ...st.spots };
      if (spot === null || !Number.isFinite(spot)) delete spots[index.toUpperCase()];
      else spots[index.toUpperCase()] = spot;
      return { spots };
    });
  },
  setIndicativeClose(key: string, value: unknown) {
    marketDataStore.setState((st) => ({
      indicativeCloses: { ...st.indicativeCloses, [key]: value },
    }));
  },
  /** The feed indicators are written as a function of the previous status. */
  updateConnectionStatus(update: (prev: ConnectionStatus) => ConnectionStatus) {
    marketDataStore.setState((st) => ({ connection: update(st.connection) }));
  },
  reset() {
    marketDataStore.setState({
      chains: {},
      spots: {},
      indicativeCloses: {},
      connection: INITIAL_CONNECTION,
    });
  },
};

export function useMarketData<T>(selector: (state: MarketDataState) => T): T {
  return useStore(marketDataStore, selector);
}
