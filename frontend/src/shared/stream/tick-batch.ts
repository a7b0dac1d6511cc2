import { livePrices } from '@/shared/stores/live-prices';
import { marketData, type ChainUpdate } from '@/shared/stores/market-data';
import { chainUpdateKey, foldChainUpdate } from '@/shared/ws/market-coalescing';

// Ticks that arrive within one animation frame are applied together: one market-store change per
// frame however many chain updates came, and one price notification per instrument. For each
// instrument only its latest value is kept (an update that lacks a field an earlier one carried,
// such as the Greeks, keeps the earlier field, exactly as applying them one by one would), so
// nothing older is ever shown over something newer. Any other market event flushes first, so
// events keep their order. A hidden page gets no animation frames; a timer bounds the wait there.

export const FLUSH_FALLBACK_MS = 100;

export interface FrameScheduler {
  request: (cb: () => void) => number;
  cancel: (id: number) => void;
}

const browserFrames: FrameScheduler = {
  request: (cb) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(cb) : (setTimeout(cb, 16) as unknown as number)),
  cancel: (id) => (typeof cancelAnimationFrame === 'function' ? cancelAnimationFrame(id) : clearTimeout(id)),
};

export interface TickBatch {
  chain: (kind: ChainUpdate['kind'], data: Record<string, unknown>) => void;
  price: (instrumentId: number, price: number) => void;
  spot: (index: string, spot: number | null) => void;
  /** Applies everything pending now. */
  flush: () => void;
  /** Drops what is pending and stops the timers. */
  dispose: () => void;
}

export function createTickBatch(frames: FrameScheduler = browserFrames): TickBatch {
  const chain = new Map<string, ChainUpdate>();
  const prices = new Map<number, number>();
  const spots = new Map<string, number | null>();
  let frame: number | null = null;
  let fallback: ReturnType<typeof setTimeout> | null = null;

  const stopTimers = () => {
    if (frame !== null) frames.cancel(frame);
    if (fallback !== null) clearTimeout(fallback);
    frame = null;
    fallback = null;
  };

  const flush = () => {
    stopTimers();
    if (chain.size > 0) {
      const updates = [...chain.values()];
      chain.clear();
      marketData.applyChainUpdates(updates);
    }
    if (prices.size > 0) {
      const batch = [...prices];
      prices.clear();
      for (const [id, price] of batch) livePrices.setPrice(id, price);
    }
    if (spots.size > 0) {
      const batch = [...spots];
      spots.clear();
      for (const [index, spot] of batch) marketData.setSpot(index, spot);
    }
  };

  const schedule = () => {
    if (frame === null) frame = frames.request(flush);
    if (fallback === null) fallback = setTimeout(flush, FLUSH_FALLBACK_MS);
  };

  return {
    chain(kind, data) {
      const key = chainUpdateKey(kind, data);
      const earlier = chain.get(key);
      // Re-inserting moves the key last, so the batch keeps the order of the latest updates.
      if (earlier) chain.delete(key);
      chain.set(key, { kind, data: earlier ? foldChainUpdate(earlier.data, data) : data });
      schedule();
    },
    price(instrumentId, price) {
      prices.set(instrumentId, price);
      schedule();
    },
    spot(index, spot) {
      spots.set(index, spot);
      schedule();
    },
    flush,
    dispose() {
      stopTimers();
      chain.clear();
      prices.clear();
      spots.clear();
    },
  };
}
