import { isRecord } from '@/shared/lib/storage';
import { defaultOptionChainView, type OptionChainView } from '@/shared/settings/option-chain-view';

// The user's trading preferences and the rules that turn whatever local storage holds into a
// usable settings object.

export const INDEX_KEYS = [
  'NIFTY',
  'SENSEX',
  'BANKNIFTY',
  'FINNIFTY',
  'BANKEX',
  'MIDCPNIFTY',
  'NIFTYNEXT50',
] as const;
export type IndexKey = (typeof INDEX_KEYS)[number];
export type IndexMap = Record<string, number>;

export const SPOT_KEYS = [
  ['nifty', 'NIFTY'],
  ['sensex', 'SENSEX'],
  ['banknifty', 'BANKNIFTY'],
  ['finnifty', 'FINNIFTY'],
  ['midcpnifty', 'MIDCP NIFTY'],
  ['bankex', 'BANKEX'],
  ['niftynext50', 'NIFTY NEXT 50'],
  ['vix', 'INDIA VIX'],
] as const;

export const TOP_BAR_LEFT = [
  'indexToggle',
  'expiry',
  'quantity',
  'optionChainView',
  'balance',
  'basket',
  'charts',
  'oiAnalysis',
  'backtest',
  'ndTrade',
  'algo',
  'automation',
] as const;
export const TOP_BAR_RIGHT = ['settings', 'notifications', 'logs'] as const;

export type AccountType = 'unknown' | 'client' | 'dealer';

export interface TradingSettings {
  freezeLimitEnabled: boolean;
  freezeLimits: IndexMap;
  lotSizes: IndexMap;
  orderDefaults: { productType: string; timeInForce: string; orderType: string };
  maxQuantityPerOrder: number;
  defaultQuantity: IndexMap;
  autoAdjustQuantity: boolean;
  triggerTicks: number;
  marketProtection: { enabled: boolean; percentage: number };
  autoHedge: { enabled: boolean; strikeDistance: IndexMap };
  trailingSL: { mode: 'profit' | 'immediate'; ratio: string };
  strikeSteps: IndexMap;
  topBarLayout: { left: string[]; right: string[] };
  spotDisplayMode: 'custom' | 'selected-index-plus-vix';
  customSpotKeys: string[];
  mergePositionsByStrategy: boolean;
  showOnlyNonStrategyPositions: boolean;
  cancelAllOrdersBeforeExit: boolean;
  positionsClientFilter: string;
  optionChain: OptionChainView;
  chartTradingEnabled?: boolean;
  accountType: AccountType;
  userId: string;
  clientId: string;
  defaultClientId: string;
  clientIds: string[];
  [extra: string]: unknown;
}

const indexMap = (values: number[]): IndexMap =>
  Object.fromEntries(INDEX_KEYS.map((k, i) => [k, values[i] as number]));

export function defaultTradingSettings(): TradingSettings {
  const lotSizes = indexMap([65, 20, 15, 40, 15, 75, 50]);
  return {
    freezeLimitEnabled: true,
    freezeLimits: indexMap([1755, 1000, 900, 800, 700, 1125, 1500]),
    lotSizes,
    orderDefaults: { productType: 'NRML', timeInForce: 'DAY', orderType: 'MARKET' },
    maxQuantityPerOrder: 10000,
    defaultQuantity: { ...lotSizes },
    autoAdjustQuantity: true,
    triggerTicks: 1,
    marketProtection: { enabled: false, percentage: 5 },
    autoHedge: { enabled: false, strikeDistance: indexMap([5, 5, 5, 5, 5, 5, 5]) },
    trailingSL: { mode: 'profit', ratio: '1:2' },
    strikeSteps: indexMap([50, 100, 100, 50, 100, 25, 100]),
    topBarLayout: { left: [...TOP_BAR_LEFT], right: [...TOP_BAR_RIGHT] },
    spotDisplayMode: 'custom',
    customSpotKeys: ['nifty', 'sensex', 'vix'],
    mergePositionsByStrategy: true,
    showOnlyNonStrategyPositions: false,
    cancelAllOrdersBeforeExit: false,
    positionsClientFilter: 'ALL',
    optionChain: defaultOptionChainView(),
    accountType: 'unknown',
    userId: '',
    clientId: '',
    defaultClientId: '',
    clientIds: [],
  };
}

const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, n));

function mergeMap(defaults: IndexMap, stored: unknown): IndexMap {
  return isRecord(stored) ? { ...defaults, ...(stored as IndexMap) } : { ...defaults };
}

function orDefault<T>(v: unknown, d: T): T {
  return v === undefined || v === null ? d : (v as T);
}

function layoutSide(stored: unknown, defaults: readonly string[]): string[] {
  const kept = Array.isArray(stored)
    ? stored.filter((id, i): id is string => typeof id === 'string' && defaults.includes(id) && stored.indexOf(id) === i)
    : [];
  return [...kept, ...defaults.filter((id) => !kept.includes(id))];
}

/** Lays a stored object over the defaults and repairs what a screen could not use. */
export function normalizeTradingSettings(stored: unknown): TradingSettings {
  const d = defaultTradingSettings();
  const s = isRecord(stored) ? stored : {};
  const out = { ...d, ...s } as TradingSettings;

  out.freezeLimits = mergeMap(d.freezeLimits, s.freezeLimits);
  out.lotSizes = mergeMap(d.lotSizes, s.lotSizes);
  out.defaultQuantity = mergeMap(d.defaultQuantity, s.defaultQuantity);
  out.strikeSteps = mergeMap(d.strikeSteps, s.strikeSteps);

  out.freezeLimitEnabled = orDefault(s.freezeLimitEnabled, d.freezeLimitEnabled);
  out.mergePositionsByStrategy = orDefault(s.mergePositionsByStrategy, d.mergePositionsByStrategy);
  out.showOnlyNonStrategyPositions = orDefault(s.showOnlyNonStrategyPositions, d.showOnlyNonStrategyPositions);
  out.cancelAllOrdersBeforeExit = orDefault(s.cancelAllOrdersBeforeExit, d.cancelAllOrdersBeforeExit);

  const ah = isRecord(s.autoHedge) ? s.autoHedge : {};
  out.autoHedge = {
    ...ah,
    enabled: orDefault(ah.enabled, d.autoHedge.enabled),
    strikeDistance: mergeMap(d.autoHedge.strikeDistance, ah.strikeDistance),
  };

  const tsl = isRecord(s.trailingSL) ? s.trailingSL : {};
  out.trailingSL = {
    ...tsl,
    mode: orDefault(tsl.mode, d.trailingSL.mode),
    ratio: orDefault(tsl.ratio, d.trailingSL.ratio),
  };

  const ticks = Number.parseInt(String(s.triggerTicks ?? ''), 10);
  out.triggerTicks = clamp(Number.isNaN(ticks) || ticks === 0 ? 1 : ticks, 1, 20);

  const mp = isRecord(s.marketProtection) ? s.marketProtection : {};
  const pct = Number.parseFloat(String(mp.percentage ?? ''));
  out.marketProtection = {
    ...mp,
    enabled: orDefault(mp.enabled, d.marketProtection.enabled),
    percentage: clamp(Number.isNaN(pct) || pct === 0 ? 5 : pct, 0.1, 10),
  };

  const layout = isRecord(s.topBarLayout) ? s.topBarLayout : null;
  out.topBarLayout = layout
    ? { left: layoutSide(layout.left, TOP_BAR_LEFT), right: layoutSide(layout.right, TOP_BAR_RIGHT) }
    : { left: [...TOP_BAR_LEFT], right: [...TOP_BAR_RIGHT] };

  if (out.spotDisplayMode !== 'custom' && out.spotDisplayMode !== 'selected-index-plus-vix') {
    out.spotDisplayMode = 'custom';
  }
  out.customSpotKeys = Array.isArray(s.customSpotKeys)
    ? s.customSpotKeys.filter((k): k is string => typeof k === 'string' && k !== '')
    : [...d.customSpotKeys];
  return out;
}

/** Clears who the settings belong to (with a user id the settings restart from the defaults). */
export function resetIdentity(current: TradingSettings, userId: string | null): TradingSettings {
  if (userId) return { ...defaultTradingSettings(), userId: '', accountType: 'unknown' };
  return {
    ...current,
    userId: '',
    clientId: '',
    defaultClientId: '',
    clientIds: [],
    accountType: 'unknown',
    positionsClientFilter: 'ALL',
  };
}

function lotOrNifty(map: IndexMap, index: string): number {
  const v = map[index];
  return typeof v === 'number' && v !== 0 ? v : (map.NIFTY ?? 0);
}

export function getLotSize(s: TradingSettings, index: string): number {
  return lotOrNifty(s.lotSizes, index);
}

export function getDefaultQuantity(s: TradingSettings, index: string): number {
  return lotOrNifty(s.defaultQuantity, index);
}

/** The nearest whole number of lots (halves round up); unchanged without a usable lot size. */
export function roundToLotSize(s: TradingSettings, quantity: number, index: string): number {
  const lot = getLotSize(s, index);
  if (!(typeof lot === 'number' && lot > 0)) return quantity;
  return Math.floor(quantity / lot + 0.5) * lot;
}
