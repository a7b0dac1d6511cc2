import { createStore, useStore } from '@/shared/lib/store';
import type { ChainRow } from '@/shared/stream/events';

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

/** A chain update of one side of one strike: a price (`option_chain_delta`) or open interest (`oi_update`). */
export interface ChainUpdate {
  kind: 'delta' | 'oi';
  data: Record<string, unknown>;
}

function patchRow(row: ChainRow, side: 'ce' | 'pe', update: ChainUpdate): ChainRow {
  const d = update.data;
  if (update.kind === 'oi') return { ...row, [`${side}_oi`]: finite(d.open_interest) };
  const next: ChainRow = { ...row, [`${side}_price`]: finite(d.price) };
  if (d.greeks !== undefined) next[`${side}_greeks`] = d.greeks as ChainRow['ce_greeks'];
  const ce = finite(next.ce_price);
  const pe = finite(next.pe_price);
  next.straddle = ce !== null && pe !== null ? ce + pe : null;
  return next;
}

/** Applies updates in order; each touched chain's rows are copied once, untouched rows keep their identity. */
function applyChainUpdates(state: MarketDataState, updates: readonly ChainUpdate[]): MarketDataState {
  let chains: Record<string, ChainState> | null = null;
  const copied = new Set<string>();
  for (const u of updates) {
    const side = sidePrefix(u.data.option_type);
    const { index, expiry } = u.data;
    const strike = finite(u.data.strike);
    if (!side || typeof index !== 'string' || typeof expiry !== 'string' || strike === null) continue;
    const key = chainKey(index, expiry);
    const chain = (chains ?? state.chains)[key];
    if (!chain) continue;
    const at = chain.rows.findIndex((r) => r.strike === strike);
    if (at < 0) continue;
    chains ??= { ...state.chains };
    let rows = chain.rows;
    if (!copied.has(key)) {
      rows = rows.slice();
      copied.add(key);
      chains[key] = { ...chain, rows };
    }
    rows[at] = patchRow(rows[at] as ChainRow, side, u);
  }
  return chains ? { ...state, chains } : state;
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
    marketData.applyChainUpdates([{ kind: 'delta', data: delta }]);
  },
  /** An `oi_update`: the open interest of one side of one strike. */
  applyOpenInterest(update: Record<string, unknown>) {
    marketData.applyChainUpdates([{ kind: 'oi', data: update }]);
  },
  /** Several chain updates, in arrival order, as one store change. */
  applyChainUpdates(updates: readonly ChainUpdate[]) {
    if (updates.length === 0) return;
    marketDataStore.setState((st) => applyChainUpdates(st, updates));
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
