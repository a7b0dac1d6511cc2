import { readJson, writeJson } from '@/shared/lib/storage';
import { SPOT_KEYS } from '@/shared/settings/trading-settings';
import type { FeedStatus } from '@/shared/stores/market-data';

// The stored orders of the top bar's items and the layout's panels, the spot keys and the index
// order of the top bar, and the connection lamps' states.

export const TOP_BAR_LEFT_KEY = 'tarsune-topbar-left-order';
export const TOP_BAR_RIGHT_KEY = 'tarsune-topbar-right-order-v2';
export const LAYOUT_TOP_KEY = 'tarsune-trading-layout-top-order';
export const LAYOUT_BOTTOM_KEY = 'tarsune-trading-layout-bottom-order';

export const TOP_BAR_LEFT_DEFAULT = ['spot-prices', 'index-tabs', 'expiry', 'option-chain-view', 'freeze-limit'];
export const TOP_BAR_RIGHT_DEFAULT = [
  'theme-toggle',
  'logs',
  'notifications',
  'settings',
  'clock',
  'margin-summary',
  'connection-status',
];

/** Known ids in stored order, unknown ones dropped, missing ones appended in default order. */
export function mergeOrder(stored: unknown, defaults: readonly string[]): string[] {
  if (!Array.isArray(stored) || !stored.every((v) => typeof v === 'string')) return [...defaults];
  const kept = (stored as string[]).filter((id, i) => defaults.includes(id) && stored.indexOf(id) === i);
  return [...kept, ...defaults.filter((id) => !kept.includes(id))];
}

export function readOrder(key: string, defaults: readonly string[], owner: 'TopBar' | 'TradingLayout'): string[] {
  return mergeOrder(readJson(key, `[${owner}] Failed to read ${key}:`), defaults);
}

export function writeOrder(key: string, order: readonly string[], owner: 'TopBar' | 'TradingLayout'): void {
  writeJson(key, order, `[${owner}] Failed to save ${key}:`);
}

/** Moves `id` to the place of `target` within the list. */
export function moveItem(order: readonly string[], id: string, target: string): string[] {
  const from = order.indexOf(id);
  const to = order.indexOf(target);
  if (from < 0 || to < 0 || from === to) return [...order];
  const next = [...order];
  next.splice(from, 1);
  next.splice(to, 0, id);
  return next;
}

/** Spot keys and their labels, in display order. */
export const SPOT_LABELS: readonly (readonly [string, string])[] = SPOT_KEYS;

/** The spot key of an underlying's name: lower case without blanks; India VIX is `vix`. */
export function spotKeyOf(name: string): string | null {
  const k = name.toLowerCase().replace(/\s+/g, '');
  const key = k === 'indiavix' ? 'vix' : k;
  return SPOT_LABELS.some(([s]) => s === key) ? key : null;
}

const INDEX_ORDER = ['NIFTY', 'SENSEX', 'BANKNIFTY', 'FINNIFTY', 'MIDCPNIFTY', 'BANKEX', 'NIFTYNEXT50'];

/** Known indexes first in the house order, other names after them in their own order. */
export function sortIndexes(names: readonly string[]): string[] {
  const rank = (n: string) => {
    const i = INDEX_ORDER.indexOf(n.toUpperCase().replace(/\s+/g, ''));
    return i < 0 ? INDEX_ORDER.length : i;
  };
  return names
    .map((n, i) => ({ n, i }))
    .sort((a, b) => rank(a.n) - rank(b.n) || a.i - b.i)
    .map((x) => x.n);
}

export type LampState = 'connected' | 'connecting' | 'disconnected' | 'error' | 'idle';

export const LAMP_TEXT: Record<LampState, string> = {
  connected: 'Connected',
  connecting: 'Connecting...',
  disconnected: 'Disconnected',
  error: 'Error',
  idle: 'Idle',
};

export function lampState(feed: FeedStatus): LampState {
  if (feed.connected) return 'connected';
  const s = feed.status.toLowerCase();
  if (s === 'connecting') return 'connecting';
  if (s === 'disconnected') return 'disconnected';
  if (s === 'error' || s === 'auth failed') return 'error';
  return 'idle';
}
