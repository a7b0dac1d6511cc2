import { Tooltip } from 'radix-ui';
import { memo, useCallback, useEffect, useMemo, useState } from 'react';
import { BROKER_DISPLAY_NAMES, getActiveBroker } from '@/shared/api/broker-connection';
import type { ChainSelection } from '@/shared/api/get-option-chain';
import { getOrders } from '@/shared/api/get-orders';
import { getPositions } from '@/shared/api/get-positions';
import { registerAccountCleanup } from '@/shared/lib/account-cleanup';
import { notify } from '@/shared/notifications/notify';
import { useSettings } from '@/shared/settings/settings-provider';
import { livePrices } from '@/shared/stores/live-prices';
import { chainKey, marketDataStore, useMarketData } from '@/shared/stores/market-data';
import type { ChainRow } from '@/shared/stream/events';
import { orders, ordersStore, type PositionRow } from '@/shared/stores/orders';
import { syntheticFutures } from '@/shared/stores/synthetic-futures';
import { Alert } from '@/shared/ui/alert';
import { Button } from '@/shared/ui/button';
import { useMarketSocket, useTradingSocket } from '@/shared/ws/use-sockets';
import { useTradingGate } from '@/front-door/hooks/use-trading-gate';
import { AutomationBridge } from '@/automation-engine/automation-bridge';
import { AutomationBanner } from '@/automation-engine/banner/automation-banner';
import { autoSlOffset, placements } from '@/automation-engine/protection/automatic-stop-loss';
import { runProtectionAction } from '@/automation-engine/protection/chart-actions';
import { ProtectionPanel, protectionColumns } from '@/automation-engine/protection/row-protection';
import { fyersLogout } from '@/fyers-connection/api/post-fyers-logout';
import { zerodhaLogout } from '@/zerodha-connection/api/post-kite-logout';
import { orderBlockingReason } from '@/app/terminal/blocking-reason';
import { subscribeStreams } from '@/shared/stream/stream-events';
import { TopBar } from '@/app/terminal/top-bar';
import { TradeTabsContent, TradeTabsHeader, useTradeTab, type TradeTab } from '@/app/terminal/trade-tabs';
import { TradingLayout } from '@/app/terminal/trading-layout';
import { useChainContext } from '@/app/terminal/use-chain-context';
import { useMasterStatus } from '@/app/terminal/use-master-status';
import { ChartTradingHost } from '@/terminal/charts/chart-trading-host';
import { ReconciliationBanner } from '@/terminal/components/reconciliation-banner';
import type { ChartAction } from '@/terminal/charts/trading-bridge';
import type { ChartInstrument } from '@/terminal/charts/instrument';
import { chainLegs, type OptionType, type Side } from '@/terminal/option-chain/chain-legs';
import { OptionChainPanel, type ChainControlsProps, type ChartRequest } from '@/terminal/option-chain/option-chain-panel';
import { fetchBalance } from '@/terminal/trading/balance-store';
import { ManagementTable } from '@/terminal/trading/management-table';
import { mtmSampler } from '@/terminal/trading/mtm-sampler';
import { orderSession, type PlacedSell } from '@/terminal/trading/order-placement-session';
import { OrderPlacementSession } from '@/terminal/trading/order-ticket';
import { submissionGuard } from '@/shared/stores/submission-guard';
import '@/app/terminal/terminal.css';

const POSITIONS_REFRESH_FAILED = 'Position refresh failed; the previous snapshot is retained.';
const ORDERS_REFRESH_FAILED = 'Unable to read the local order book.';

/** A manual positions read, merged with its revision under a submission-guard token. */
async function refreshPositions(): Promise<void> {
  try {
    for (let attempt = 0; attempt < 2; attempt += 1) {
      const token = submissionGuard.manualSnapshotToken();
      const reply = await getPositions();
      const rows = Array.isArray(reply.data) ? (reply.data as PositionRow[]) : [];
      orders.mergeServerPositions(rows, reply.positions_revision);
      // An order submitted while the read ran may be missing from it: read once more.
      if (submissionGuard.manualReconciled(token)) return;
    }
  } catch {
    notify(POSITIONS_REFRESH_FAILED, 'error');
  }
}

async function refreshOrders(): Promise<void> {
  try {
    const book = await getOrders();
    orders.mergeServerOrders(book.orders, false);
  } catch {
    notify(ORDERS_REFRESH_FAILED, 'error');
  }
}

async function refreshBook(): Promise<void> {
  await Promise.all([refreshOrders(), refreshPositions()]);
}

/** The trading terminal hub: joins both streams to the stores and lays out the panels. */
export function TerminalPage() {
  const broker = getActiveBroker();
  const subscribeMarket = useMarketSocket();
  const subscribeTrading = useTradingSocket();
  const { getLotSize, settings, updateSettings } = useSettings();
  const chain = useChainContext(getLotSize);
  const master = useMasterStatus();
  const gate = useTradingGate(subscribeTrading, subscribeMarket);
  const [chartInstrument, setChartInstrument] = useState<ChartInstrument | null>(null);
  const [activeTab, setActiveTab] = useState<TradeTab>('rules');
  const { selection, selecting, quantity, reload: reloadContext, choose } = chain;
  const { read: readMaster } = master;

  useEffect(() => {
    syntheticFutures.clear();
    orders.mergeServerOrders([], true);
    orders.mergeServerPositions([]);
    void fetchBalance();
    mtmSampler.clear();
    mtmSampler.start();
    void readMaster();
    return () => {
      livePrices.clear();
      syntheticFutures.clear();
      mtmSampler.stop();
    };
  }, [readMaster]);

  // The stores of the signed-in account are emptied when an account signs in or out.
  useEffect(
    () =>
      registerAccountCleanup(() => {
        orders.reset();
        livePrices.clear();
        submissionGuard.forgetActions();
      }),
    [],
  );

  useEffect(
    () =>
      subscribeStreams(subscribeMarket, subscribeTrading, {
        onMasterGeneration: (success) => {
          void readMaster();
          if (success) void reloadContext();
        },
        onMarketSocketUp: () => {
          void readMaster();
          void reloadContext();
        },
      }),
    [subscribeMarket, subscribeTrading, reloadContext, readMaster],
  );

  const blocking = orderBlockingReason(gate.status, selection, selecting);
  const index = selection?.underlying ?? '';
  const expiry = selection?.expiry ?? '';
  const lotSize = selection?.lot_size ?? (index ? getLotSize(index) : 0);
  const strikeStep = settings.strikeSteps[index.toUpperCase()] ?? 0;
  const tab = useTradeTab({ activeTab, onTabChange: setActiveTab });
  const hedgeEnabled = settings.autoHedge.enabled;
  const hedgeDistance = settings.autoHedge.strikeDistance[index.toUpperCase()] ?? 0;

  // Reads the chain at the click, so the page itself never follows the ticks.
  const addLegs = useCallback(
    (strike: number, types: OptionType[], side: Side) => {
      if (!selection) return;
      const rows = marketDataStore.getState().chains[chainKey(selection.underlying, selection.expiry)]?.rows ?? NO_ROWS;
      const hedge = { enabled: hedgeEnabled, distance: hedgeDistance, strikeStep };
      const { legs, missing } = chainLegs(rows, strike, types, side, hedge);
      for (const l of legs) {
        orderSession.addLeg({
          ...l,
          index: selection.underlying,
          expiry: selection.expiry,
          exchange: selection.exchange ?? 'NFO',
          quantity,
        });
      }
      if (missing.length > 0) notify(`Not in the option chain: ${missing.join(', ')}.`, 'warning');
    },
    [selection, hedgeEnabled, hedgeDistance, strikeStep, quantity],
  );

  const openChart = useCallback(
    (request: ChartRequest) => {
      setChartInstrument({
        instrumentId: request.instrumentToken,
        underlying: index,
        optionType: request.optionType,
        strike: request.strike,
      });
      setActiveTab('chart');
    },
    [index],
  );

  const onAutoHedge = useCallback(
    (on: boolean) => updateSettings({ autoHedge: { ...settings.autoHedge, enabled: on } }),
    [settings.autoHedge, updateSettings],
  );

  const userId = settings.userId;
  const protectionPanel = useMemo(
    () => <ProtectionPanel userId={userId} broker={broker} selectedIndex={index} selectedExpiry={expiry} />,
    [userId, broker, index, expiry],
  );
  const runProtection = useCallback(
    (action: ChartAction) => runProtectionAction(action, ordersStore.getState().positions, settings),
    [settings],
  );
  // With the top bar's SL offset on, every sell the order entry placed gets its stop-loss.
  const onSold = useCallback(
    (sold: PlacedSell[]) => {
      const offset = autoSlOffset();
      if (offset === null || userId === '') return;
      const addedAt = Date.now();
      placements.add(
        sold.map((s) => ({
          instrumentId: s.instrumentToken,
          accountId: userId,
          productType: s.productType,
          orderIds: s.orderIds,
          baselineSellQty: s.baselineSellQty,
          slOffset: offset,
          addedAt,
        })),
      );
    },
    [userId],
  );

  const tabProps = {
    refreshOrders,
    protection: protectionColumns,
    updatePositions: refreshPositions,
    ordersDisabled: blocking,
    selectedIndex: index,
    selectedExpiry: expiry,
    chartInstrument,
  };

  return (
    <Tooltip.Provider delayDuration={300}>
      <ChartTradingHost protect={runProtection} />
      <AutomationBridge />
      <div className="terminal">
        <ReconciliationBanner broker={broker} onRefresh={refreshBook} />
        <AutomationBanner broker={broker} />
        <TopBar
          brokerName={BROKER_DISPLAY_NAMES[broker]}
          onOpenChart={(instrument) => {
            setChartInstrument(instrument);
            setActiveTab('chart');
          }}
          onLogout={broker === 'zerodha' ? zerodhaLogout : broker === 'fyers' ? fyersLogout : undefined}
          selectedIndex={index}
          onIndexChange={(u) => choose(u)}
          expiries={chain.expiries}
          selectedExpiry={expiry}
          onExpiryChange={(e) => index && choose(index, e)}
          underlyings={chain.underlyings}
          subscriptions={selection ? [selection.underlying] : []}
        />
        {master.error && (
          <Alert>
            {master.error} Previous master retained.{' '}
            <Button size="sm" variant="outline" disabled={master.refreshing} onClick={() => void master.retry(() => void reloadContext())}>
              {master.refreshing ? 'Refreshing master…' : 'Retry master refresh'}
            </Button>
          </Alert>
        )}
        {blocking && (
          <p className="blocking-line" role="status">
            {blocking}
          </p>
        )}
        <TradingLayout
          topHeight={40}
          topLeftWidth={33}
          top={[
            {
              id: 'optionchain',
              icon: '◆',
              title: 'Option Chain',
              content: (
                <>
                  <LiveOptionChain
                    selection={selection}
                    ordersDisabled={blocking}
                    selecting={selecting}
                    onOrder={addLegs}
                    strikeStep={strikeStep}
                    quantity={quantity}
                    lotSize={lotSize}
                    onQuantityChange={chain.setQuantity}
                    autoAdjust={settings.autoAdjustQuantity}
                    autoHedge={hedgeEnabled}
                    onAutoHedge={onAutoHedge}
                    onOpenChart={openChart}
                  />
                  <OrderPlacementSession ordersDisabled={blocking} onSold={onSold} />
                </>
              ),
            },
            {
              id: 'trade-module',
              icon: '◈',
              title: 'Trade',
              header: <TradeTabsHeader {...tabProps} active={tab.active} select={tab.select} />,
              content: <TradeTabsContent {...tabProps} active={tab.active} />,
            },
          ]}
          bottom={[{ id: 'management', icon: '◇', title: 'Management', content: <ManagementTable ordersDisabled={blocking} protection={protectionColumns} panel={protectionPanel} /> }]}
        />
      </div>
    </Tooltip.Provider>
  );
}

interface LiveOptionChainProps extends ChainControlsProps {
  selection: ChainSelection | null;
  ordersDisabled: string;
  selecting: boolean;
  onOrder: (strike: number, types: OptionType[], side: Side) => void;
  strikeStep: number;
  onOpenChart: (request: ChartRequest) => void;
}

/** The one part of the page that follows the chain's ticks. */
const LiveOptionChain = memo(function LiveOptionChain({ selection, onOrder, selecting, autoHedge, onAutoHedge, ...rest }: LiveOptionChainProps) {
  const chain = useMarketData((s) => (selection ? s.chains[chainKey(selection.underlying, selection.expiry)] : undefined));
  const onLeg = useCallback((strike: number, t: OptionType, side: Side) => onOrder(strike, [t], side), [onOrder]);
  const onStraddle = useCallback((strike: number, side: Side) => onOrder(strike, ['CE', 'PE'], side), [onOrder]);
  return (
    <OptionChainPanel
      {...rest}
      rows={chain?.rows ?? NO_ROWS}
      index={selection?.underlying ?? ''}
      atmStrike={chain?.atmStrike ?? null}
      loading={selecting || (selection !== null && chain === undefined)}
      onOrder={onLeg}
      onStraddleOrder={onStraddle}
      viewMode="straddle"
      range={10}
      autoHedge={{ enabled: autoHedge, onChange: onAutoHedge }}
    />
  );
});

const NO_ROWS: readonly ChainRow[] = [];
