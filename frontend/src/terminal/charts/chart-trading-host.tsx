import { useEffect, useMemo, useRef } from 'react';
import { z } from 'zod';
import { getActiveBroker } from '@/shared/api/broker-connection';
import { apiClient } from '@/shared/api/client';
import { parseReply } from '@/shared/api/reply-schema';
import { useSettings } from '@/shared/settings/settings-provider';
import type { TradingSettings } from '@/shared/settings/trading-settings';
import { useMarketData } from '@/shared/stores/market-data';
import { useOrders, type OrderRecord, type PositionRow } from '@/shared/stores/orders';
import { mainOwnerId } from '@/terminal/charts/ids';
import {
  chartConnection,
  createBridgeHost,
  resetChartConnection,
  validateChartRequest,
  type ChartAction,
  type ChartSnapshot,
} from '@/terminal/charts/trading-bridge';

// The main window's side of chart trading: builds the snapshot the chart windows mirror from the
// trading settings, the connection status and the account's open NFO/BFO positions, publishes it
// every 500 ms and on change, and runs the chart windows' actions.

export const PUBLISH_EVERY_MS = 500;
export const UNAVAILABLE = 'Chart trading is unavailable';

const OPTION_EXCHANGES = new Set(['NFO', 'BFO']);

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0);

export interface ChartPosition {
  instrument_token: number;
  tradingsymbol: string;
  exchange: string;
  product: string;
  quantity: number;
  average_price: number;
  last_price: number;
  pnl: number;
}

export function openOptionPositions(rows: readonly PositionRow[]): ChartPosition[] {
  const out: ChartPosition[] = [];
  for (const r of rows) {
    const exchange = String(r.exchange ?? r.exchange_segment ?? '');
    const quantity = num(r.quantity ?? r.net_qty);
    const token = num(r.instrument_token);
    if (!OPTION_EXCHANGES.has(exchange) || quantity === 0 || token <= 0) continue;
    out.push({
      instrument_token: token,
      tradingsymbol: String(r.tradingsymbol ?? r.trading_symbol ?? ''),
      exchange,
      product: String(r.product ?? r.product_type ?? ''),
      quantity,
      average_price: num(r.average_price ?? r.entry_price),
      last_price: num(r.last_price),
      pnl: num(r.pnl ?? r.mtm),
    });
  }
  return out;
}

export interface SnapshotInputs {
  ownerId: string;
  broker: string;
  settings: TradingSettings;
  tradingConnected: boolean;
  tradingSynced: boolean;
  quotesLive: boolean;
  positions: ChartPosition[];
  pendingOrders: OrderRecord[];
}

/** The snapshot without its revision: what chart windows see of the terminal. */
export function buildSnapshot(i: SnapshotInputs, revision: number): ChartSnapshot {
  const userId = i.settings.userId ?? '';
  return {
    scope: { ownerId: i.ownerId, userId, generation: i.broker },
    context: JSON.stringify(i.settings),
    revision,
    enabled: i.settings.chartTradingEnabled === true,
    ready: userId !== '' && i.tradingConnected && i.tradingSynced,
    quotesLive: i.quotesLive,
    settings: i.settings,
    demo: false,
    positions: i.positions,
    pendingOrders: i.pendingOrders,
    reviewableOrders: [],
  };
}

const MarketAction = z.object({
  type: z.literal('market'),
  instrument_token: z.number().int().positive(),
  exchange: z.enum(['NFO', 'BFO']),
  transaction_type: z.enum(['BUY', 'SELL']),
  quantity: z.number().int().positive(),
});
const CloseAction = z.object({ type: z.literal('close'), instrument_token: z.number().int().positive() });
const BatchReply = z.looseObject({ failed: z.number().optional(), results: z.array(z.looseObject({ error: z.unknown().optional() })).optional() });

async function placeOne(settings: TradingSettings, leg: { instrument_token: number; exchange: string; transaction_type: string; quantity: number; product?: string; exit_position?: boolean }) {
  const order = {
    exchange: leg.exchange,
    instrument_token: leg.instrument_token,
    transaction_type: leg.transaction_type,
    product: leg.product || settings.orderDefaults.productType || 'NRML',
    order_type: 'MARKET',
    variety: 'regular',
    quantity: leg.quantity,
    price: 0,
    validity: 'DAY',
    exit_position: leg.exit_position === true,
    ...(settings.marketProtection.enabled ? { market_protection_pct: settings.marketProtection.percentage } : {}),
  };
  const { data } = await apiClient.post<unknown>('/api/trading/orders', { orders: [order] });
  const reply = parseReply(BatchReply, data, 'order placement');
  if ((reply.failed ?? 0) > 0) {
    const first = reply.results?.find((r) => typeof r.error === 'string' && r.error);
    throw new Error(typeof first?.error === 'string' ? first.error : 'The chart order was refused.');
  }
}

/** Runs a chart window's protection action (stop-loss or target price, exit fraction, trailing). */
export type ProtectionRunner = (action: ChartAction) => Promise<void>;

const PROTECTION_ACTIONS = new Set<string>(['level', 'fraction', 'trailing']);

/** Runs one chart action against the live snapshot; protection actions go to `protect`. */
export async function executeChartAction(
  action: ChartAction,
  snapshot: ChartSnapshot,
  settings: TradingSettings,
  protect?: ProtectionRunner,
): Promise<void> {
  if (!snapshot.ready || !snapshot.enabled) throw new Error(UNAVAILABLE);
  if (action.type === 'market') {
    const a = MarketAction.safeParse(action);
    if (!a.success) throw new Error('The chart order is incomplete.');
    return placeOne(settings, a.data);
  }
  if (action.type === 'close') {
    const a = CloseAction.safeParse(action);
    if (!a.success) throw new Error('The chart order is incomplete.');
    const open = (snapshot.positions as ChartPosition[]).filter((p) => p.instrument_token === a.data.instrument_token);
    if (open.length === 0) throw new Error('No open position to close for this chart.');
    for (const p of open) {
      await placeOne(settings, {
        instrument_token: p.instrument_token,
        exchange: p.exchange,
        product: p.product,
        transaction_type: p.quantity > 0 ? 'SELL' : 'BUY',
        quantity: Math.abs(p.quantity),
        exit_position: true,
      });
    }
    return;
  }
  if (protect && PROTECTION_ACTIONS.has(action.type)) return protect(action);
  throw new Error('This chart action is not available in this terminal.');
}

/**
 * Started by the terminal: hosts the bridge for this main window while it is shown. `protect`
 * runs the protection actions through the terminal's editors.
 */
export function ChartTradingHost({ protect }: { protect?: ProtectionRunner } = {}) {
  const { settings } = useSettings();
  const interactive = useMarketData((s) => s.connection.interactive);
  const quotesLive = useMarketData((s) => s.connection.market.connected);
  const positionRows = useOrders((s) => s.positions);
  const orderBook = useOrders((s) => s.orders);
  const broker = getActiveBroker();

  const inputs = useMemo<SnapshotInputs>(
    () => ({
      ownerId: mainOwnerId(),
      broker,
      settings,
      tradingConnected: interactive.connected,
      tradingSynced: interactive.synced,
      quotesLive,
      positions: openOptionPositions(positionRows),
      pendingOrders: Object.values(orderBook).filter((o) => o.status === 'OPEN' && OPTION_EXCHANGES.has(o.exchange)),
    }),
    [broker, settings, interactive.connected, interactive.synced, quotesLive, positionRows, orderBook],
  );

  const snapshot = useRef<ChartSnapshot | null>(null);
  const revision = useRef(0);
  const host = useRef<ReturnType<typeof createBridgeHost> | null>(null);
  const settingsRef = useRef(settings);
  const protectRef = useRef(protect);
  useEffect(() => {
    protectRef.current = protect;
  }, [protect]);

  useEffect(() => {
    revision.current += 1;
    snapshot.current = buildSnapshot(inputs, revision.current);
    settingsRef.current = inputs.settings;
    chartConnection.setState({ snapshot: snapshot.current, online: true });
    host.current?.publish(snapshot.current);
  }, [inputs]);

  useEffect(() => {
    const execute = (action: ChartAction, snap: ChartSnapshot) =>
      executeChartAction(action, snap, settingsRef.current, protectRef.current);
    const made = createBridgeHost({ ownerId: mainOwnerId(), getSnapshot: () => snapshot.current, execute, publishEveryMs: null });
    host.current = made;
    const timer = setInterval(() => made.publish(), PUBLISH_EVERY_MS);
    chartConnection.setState({
      snapshot: snapshot.current,
      online: true,
      dispatch: async (action, context) => {
        const snap = snapshot.current;
        if (!snap) throw new Error('Keep the main terminal open');
        const refused = validateChartRequest(snap, { scope: snap.scope, context: context ?? snap.context, issuedAt: Date.now() }, Date.now());
        if (refused) throw new Error(refused);
        await execute(action, snap);
      },
    });
    return () => {
      clearInterval(timer);
      made.dispose();
      host.current = null;
      resetChartConnection();
    };
  }, []);

  return null;
}
