import { isRecord } from '@/shared/lib/storage';
import type { Coalescing } from '@/shared/ws/handover-queue';

// What the market socket's worker may fold together before handing events to the page. The
// page's one reader of chain updates and spots (shared/stream/tick-batch.ts) keeps only the latest
// of each leg and index until the next frame, folding a leg's updates field by field; the worker
// folds them under the same keys in the same way, so the page ends with what it would have made
// of every event. `market_data` is never folded: a tick chart draws every tick. The four tick
// events are applied by the page in a batch of their own, whatever their order among one another,
// so a `market_data` between two updates of a leg does not keep them apart; any other event does.

/** The key of a chain update (a leg's price or open interest): its kind, chain, strike and side. */
export function chainUpdateKey(kind: string, data: Record<string, unknown>): string {
  return `${kind}|${String(data.index).toUpperCase()}|${String(data.expiry)}|${String(data.strike)}|${String(data.option_type)}`;
}

/** A leg's newer update with the fields only the older one carried (such as its Greeks). */
export function foldChainUpdate(older: Record<string, unknown>, newer: Record<string, unknown>): Record<string, unknown> {
  return { ...older, ...newer };
}

const CHAIN_UPDATES: ReadonlySet<string> = new Set(['option_chain_delta', 'oi_update']);
const TICKS: ReadonlySet<string> = new Set(['market_data', 'option_chain_delta', 'oi_update', 'spot_update']);

export const MARKET_COALESCING: Coalescing = {
  keyOf(event, data) {
    if (!isRecord(data)) return null;
    if (CHAIN_UPDATES.has(event)) return chainUpdateKey(event, data);
    if (event === 'spot_update' && typeof data.index === 'string') return `${event}|${data.index}`;
    return null;
  },
  fold(event, older, newer) {
    return CHAIN_UPDATES.has(event) && isRecord(older) && isRecord(newer) ? foldChainUpdate(older, newer) : newer;
  },
  passes: (event) => TICKS.has(event),
};
