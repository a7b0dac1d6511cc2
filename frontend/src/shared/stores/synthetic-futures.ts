// Synthetic futures price per (underlying, expiry), page-wide. Only finite prices above 0 are
// kept; anything else removes the entry.

type Listener = (price: number | null) => void;

const prices = new Map<string, number>();
const listeners = new Map<string, Set<Listener>>();

const keyOf = (underlying: string, expiry: string) => `${underlying.toUpperCase()}|${expiry}`;

function notify(key: string, value: number | null): void {
  for (const cb of [...(listeners.get(key) ?? [])]) cb(value);
}

export const syntheticFutures = {
  set(underlying: string, expiry: string, price: unknown): void {
    const key = keyOf(underlying, expiry);
    const valid = typeof price === 'number' && Number.isFinite(price) && price > 0;
    const prev = prices.get(key);
    if (valid) {
      if (prev === price) return;
      prices.set(key, price);
      notify(key, price);
    } else if (prev !== undefined) {
      prices.delete(key);
      notify(key, null);
    }
  },
  get(underlying: string, expiry: string): number | null {
    return prices.get(keyOf(underlying, expiry)) ?? null;
  },
  subscribe(underlying: string, expiry: string, cb: Listener): () => void {
    const key = keyOf(underlying, expiry);
    let set = listeners.get(key);
    if (!set) {
      set = new Set();
      listeners.set(key, set);
    }
    set.add(cb);
    return () => set.delete(cb);
  },
  clear(): void {
    prices.clear();
    for (const key of listeners.keys()) notify(key, null);
  },
};
