import { useSyncExternalStore } from 'react';

// Last traded price per instrument, kept outside React: a tick notifies only the subscribers of
// its own instrument.

interface Entry {
  price: number;
  at: number;
}

const prices = new Map<number, Entry>();
const subscribers = new Map<number, Set<() => void>>();

export const DEFAULT_FRESH_MS = 15_000;

function notify(id: number): void {
  for (const cb of [...(subscribers.get(id) ?? [])]) cb();
}

export const livePrices = {
  setPrice(id: number, price: number, at: number = Date.now()): void {
    if (!Number.isFinite(price) || price <= 0) return;
    const prev = prices.get(id);
    prices.set(id, { price, at });
    if (!prev || prev.price !== price) notify(id);
  },
  getPrice(id: number): number | undefined {
    return prices.get(id)?.price;
  },
  isFresh(id: number, maxAgeMs: number = DEFAULT_FRESH_MS, now: number = Date.now()): boolean {
    const e = prices.get(id);
    return e !== undefined && now - e.at <= maxAgeMs;
  },
  subscribe(id: number, cb: () => void): () => void {
    let set = subscribers.get(id);
    if (!set) {
      set = new Set();
      subscribers.set(id, set);
    }
    set.add(cb);
    return () => {
      set.delete(cb);
      if (set.size === 0) subscribers.delete(id);
    };
  },
  clear(): void {
    const ids = [...prices.keys()];
    prices.clear();
    for (const id of ids) notify(id);
  },
};

export function useLivePrice(id: number): number | undefined {
  return useSyncExternalStore(
    (cb) => livePrices.subscribe(id, cb),
    () => livePrices.getPrice(id),
  );
}
