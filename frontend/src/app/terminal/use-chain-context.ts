import { useCallback, useEffect, useRef, useState } from 'react';
import { getOptionChain, type ChainSelection, type SubscriptionContext } from '@/shared/api/get-option-chain';
import { postOptionChainSelect, type SelectReply } from '@/shared/api/post-option-chain-select';
import { notify } from '@/shared/notifications/notify';
import { toast } from '@/shared/notifications/toast';
import { marketDataStore } from '@/shared/stores/market-data';
import { OptionChainChooser } from '@/app/terminal/option-chain-chooser';

// The terminal's subscription context: which index and expiry the chain shows, the expiries and
// underlyings offered, whether a selection is in flight, and the order quantity (reset to the lot
// size whenever the selection changes). Replies that arrive after a newer load, or after the
// page was left, are dropped.

export const CONTEXT_LOAD_FAILED = 'Unable to load the subscription context';

export interface ChainContextApi {
  getOptionChain: () => Promise<SubscriptionContext>;
  postOptionChainSelect: (underlying: string, expiry?: string) => Promise<SelectReply>;
}

const defaultApi: ChainContextApi = { getOptionChain, postOptionChainSelect };

export interface ChainContext {
  selection: ChainSelection | null;
  expiries: string[];
  underlyings: { key: string }[];
  selecting: boolean;
  quantity: number;
  setQuantity: (quantity: number) => void;
  /** Subscribes the chain of `underlying` (at `expiry`, else its nearest). */
  choose: (underlying: string, expiry?: string) => void;
  /** Reads the context anew (after a reconnect or a new master). */
  reload: () => Promise<void>;
}

// Resolves at the next change of the index's spot in the market data store, or on `signal`.
function spotArrival(underlying: string, signal: AbortSignal): Promise<void> {
  const key = underlying.toUpperCase();
  const before = marketDataStore.getState().spots[key];
  return new Promise((resolve) => {
    const done = () => {
      unsubscribe();
      resolve();
    };
    const unsubscribe = marketDataStore.subscribe((st) => {
      const now = st.spots[key];
      if (now !== undefined && now !== before) done();
    });
    signal.addEventListener('abort', done, { once: true });
  });
}

export function useChainContext(getLotSize: (underlying: string) => number, api: ChainContextApi = defaultApi): ChainContext {
  const [selection, setSelection] = useState<ChainSelection | null>(null);
  const [expiries, setExpiries] = useState<string[]>([]);
  const [underlyings, setUnderlyings] = useState<{ key: string }[]>([]);
  const [selecting, setSelecting] = useState(false);
  const [quantity, setQuantity] = useState(0);
  const lastUnderlying = useRef('NIFTY');
  const mounted = useRef(true);
  const request = useRef(0);
  const lotSizeOf = useRef(getLotSize);
  const chooser = useRef<OptionChainChooser | null>(null);
  const apiRef = useRef(api);
  useEffect(() => {
    lotSizeOf.current = getLotSize;
  }, [getLotSize]);

  const apply = useCallback((sel: ChainSelection, exp: string[]) => {
    setSelection(sel);
    setExpiries(exp);
    lastUnderlying.current = sel.underlying;
    setQuantity(sel.lot_size ?? lotSizeOf.current(sel.underlying));
  }, []);

  const reload = useCallback(async () => {
    const mine = ++request.current;
    try {
      const ctx = await apiRef.current.getOptionChain();
      if (!mounted.current || mine !== request.current) return;
      chooser.current?.cancel();
      setUnderlyings(ctx.underlyings);
      if (ctx.selection) apply(ctx.selection, ctx.expiries);
      else {
        setSelection(null);
        setExpiries(ctx.expiries);
        void chooser.current?.choose(lastUnderlying.current);
      }
    } catch {
      if (mounted.current && mine === request.current) toast.show('error', CONTEXT_LOAD_FAILED);
    }
  }, [apply]);

  useEffect(() => {
    mounted.current = true;
    // The chooser drops the results of a cancelled call itself; it is cancelled on unmount.
    const made = new OptionChainChooser((u, e) => apiRef.current.postOptionChainSelect(u, e), {
      onSelecting: setSelecting,
      onResult: (r) => apply(r.selection, r.expiries),
      onError: (message) => notify(message, 'error'),
      spotArrival,
    });
    chooser.current = made;
    // Loading the context on mount is this effect's synchronisation with the back end.
    void reload();
    return () => {
      mounted.current = false;
      made.cancel();
      chooser.current = null;
    };
  }, [apply, reload]);

  const choose = useCallback((underlying: string, expiry?: string) => {
    void chooser.current?.choose(underlying, expiry);
  }, []);

  return { selection, expiries, underlyings, selecting, quantity, setQuantity, choose, reload };
}
