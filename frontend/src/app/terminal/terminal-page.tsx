import { Tooltip } from 'radix-ui';
import { useCallback, useEffect, useRef, useState } from 'react';
import { BROKER_DISPLAY_NAMES, getActiveBroker } from '@/shared/api/broker-connection';
import { errorMessage } from '@/shared/api/client';
import { getMasterProgress } from '@/shared/api/get-master-progress';
import { getOptionChain, type ChainSelection } from '@/shared/api/get-option-chain';
import { postMasterGenerate } from '@/shared/api/post-master-generate';
import { postOptionChainSelect } from '@/shared/api/post-option-chain-select';
import { notify } from '@/shared/notifications/notify';
import { toast } from '@/shared/notifications/toast';
import { useSettings } from '@/shared/settings/settings-provider';
import { livePrices } from '@/shared/stores/live-prices';
import { getOrders } from '@/shared/api/get-orders';
import { getPositions } from '@/shared/api/get-positions';
import { chainKey, useMarketData, type ChainRow } from '@/shared/stores/market-data';
import { orders, type PositionRow } from '@/shared/stores/orders';
import { syntheticFutures } from '@/shared/stores/synthetic-futures';
import { Alert } from '@/shared/ui/alert';
import { Button } from '@/shared/ui/button';
import { useMarketSocket, useTradingSocket } from '@/shared/ws/use-sockets';
import { useBrokerFeedSync } from '@/front-door/hooks/use-broker-feed-sync';
import type { SyncStatus } from '@/front-door/lib/feed-sync';
import { zerodhaLogout } from '@/zerodha-connection/api/post-kite-logout';
import { orderBlockingReason } from '@/app/terminal/blocking-reason';
import { OptionChainChooser } from '@/app/terminal/option-chain-chooser';
import { subscribeStreams } from '@/app/terminal/stream-events';
import { TopBar } from '@/app/terminal/top-bar';
import { TradeTabsContent, TradeTabsHeader, useTradeTab, type TradeTab } from '@/app/terminal/trade-tabs';
import { TradingLayout } from '@/app/terminal/trading-layout';
import { ChartTradingHost } from '@/terminal/charts/chart-trading-host';
import type { ChartInstrument } from '@/terminal/charts/instrument';
import { chainLegs, type OptionType, type Side } from '@/terminal/option-chain/chain-legs';
import { OptionChainPanel, type ChartRequest } from '@/terminal/option-chain/option-chain-panel';
import { fetchBalance } from '@/terminal/trading/balance-store';
import { ManagementTable } from '@/terminal/trading/management-table';
import { mtmSampler } from '@/terminal/trading/mtm-sampler';
import { orderSession } from '@/terminal/trading/order-placement-session';
import { OrderPlacementSession } from '@/terminal/trading/order-ticket';
import { submissionGuard } from '@/terminal/trading/submission-guard';
import '@/app/terminal/terminal.css';

// Results of a cancelled chooser are dropped by the chooser itself (the hub cancels it on unmount).
function createChooser(
  apply: (sel: ChainSelection, expiries: string[]) => void,
  setSelecting: (busy: boolean) => void,
): OptionChainChooser {
  return new OptionChainChooser(postOptionChainSelect, {
    onSelecting: setSelecting,
    onResult: (r) => apply(r.selection, r.expiries),
    onError: (message) => notify(message, 'error'),
  });
}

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

const MASTER_STATUS_FAILED = 'Unable to check master refresh status. Retry the refresh.';

/** The trading terminal hub: joins both streams to the stores and lays out the panels. */
export function TerminalPage() {
  const broker = getActiveBroker();
  const subscribeMarket = useMarketSocket();
  const subscribeTrading = useTradingSocket();
  const { getLotSize, settings, updateSettings } = useSettings();
  const [selection, setSelection] = useState<ChainSelection | null>(null);
  const [expiries, setExpiries] = useState<string[]>([]);
  const [underlyings, setUnderlyings] = useState<{ key: string }[]>([]);
  const [selecting, setSelecting] = useState(false);
  const [masterError, setMasterError] = useState('');
  const [refreshingMaster, setRefreshingMaster] = useState(false);
  const [positionSync, setPositionSync] = useState<SyncStatus>({ synced: false, synchronizing: true, error: '' });
  const [quantity, setQuantity] = useState(0);
  const [chartInstrument, setChartInstrument] = useState<ChartInstrument | null>(null);
  const [activeTab, setActiveTab] = useState<TradeTab>('rules');
  const lastUnderlying = useRef('NIFTY');
  const mounted = useRef(true);
  const contextRequest = useRef(0);
  const lotSizeOf = useRef(getLotSize);
  useEffect(() => {
    lotSizeOf.current = getLotSize;
  }, [getLotSize]);

  const applySelection = useCallback((sel: ChainSelection, exp: string[]) => {
    setSelection(sel);
    setExpiries(exp);
    lastUnderlying.current = sel.underlying;
    setQuantity(sel.lot_size ?? lotSizeOf.current(sel.underlying));
  }, []);

  const chooser = useRef<OptionChainChooser | null>(null);

  const loadContext = useCallback(async () => {
    const request = ++contextRequest.current;
    try {
      const ctx = await getOptionChain();
      if (!mounted.current || request !== contextRequest.current) return;
      chooser.current?.cancel();
      setUnderlyings(ctx.underlyings);
      if (ctx.selection) applySelection(ctx.selection, ctx.expiries);
      else {
        setSelection(null);
        setExpiries(ctx.expiries);
        void chooser.current?.choose(lastUnderlying.current);
      }
    } catch {
      if (mounted.current && request === contextRequest.current) {
        toast.show('error', 'Unable to load the subscription context');
      }
    }
  }, [applySelection]);

  const readMasterProgress = useCallback(async () => {
    try {
      const p = await getMasterProgress();
      if (!mounted.current) return;
      setMasterError(p?.stage === 'error' ? p.message || 'Master refresh failed' : '');
    } catch {
      if (mounted.current) setMasterError(MASTER_STATUS_FAILED);
    }
  }, []);

  const retryMaster = async () => {
    setRefreshingMaster(true);
    try {
      const r = await postMasterGenerate();
      if (r?.success !== true) throw new Error(r?.message || 'Master refresh failed');
      if (!mounted.current) return;
      setMasterError('');
      void loadContext();
    } catch (err) {
      if (mounted.current) setMasterError(errorMessage(err, 'Master refresh failed; previous master retained.'));
    } finally {
      if (mounted.current) setRefreshingMaster(false);
    }
  };

  useBrokerFeedSync(subscribeTrading, subscribeMarket, setPositionSync);

  useEffect(() => {
    mounted.current = true;
    chooser.current = createChooser(applySelection, setSelecting);
    syntheticFutures.clear();
    orders.mergeServerOrders([], true);
    orders.mergeServerPositions([]);
    void fetchBalance();
    mtmSampler.clear();
    mtmSampler.start();
    // Loading the hub's data on mount is this effect's synchronisation with the back end.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    void loadContext();
    void readMasterProgress();
    return () => {
      mounted.current = false;
      chooser.current?.cancel();
      livePrices.clear();
      syntheticFutures.clear();
      mtmSampler.stop();
    };
  }, [applySelection, loadContext, readMasterProgress]);

  useEffect(
    () =>
      subscribeStreams(subscribeMarket, subscribeTrading, {
        onMasterGeneration: (success) => {
          void readMasterProgress();
          if (success) void loadContext();
        },
        onMarketSocketUp: () => {
          void readMasterProgress();
          void loadContext();
        },
        onPositionSync: setPositionSync,
      }),
    [subscribeMarket, subscribeTrading, loadContext, readMasterProgress],
  );

  const connection = useMarketData((s) => s.connection);
  const blocking = orderBlockingReason(connection.interactive.connected, positionSync, selection, selecting);
  const index = selection?.underlying ?? '';
  const expiry = selection?.expiry ?? '';
  const chain = useMarketData((s) => (selection ? s.chains[chainKey(selection.underlying, selection.expiry)] : undefined));
  const rows: readonly ChainRow[] = chain?.rows ?? NO_ROWS;
  const lotSize = selection?.lot_size ?? (index ? getLotSize(index) : 0);
  const strikeStep = settings.strikeSteps[index.toUpperCase()] ?? 0;
  const tab = useTradeTab({ activeTab, onTabChange: setActiveTab });

  const addLegs = (strike: number, types: OptionType[], side: Side) => {
    if (!selection) return;
    const hedge = {
      enabled: settings.autoHedge.enabled,
      distance: settings.autoHedge.strikeDistance[index.toUpperCase()] ?? 0,
      strikeStep,
    };
    const { legs, missing } = chainLegs(rows, strike, types, side, hedge);
    for (const l of legs) {
      orderSession.addLeg({
        ...l,
        index,
        expiry,
        exchange: selection.exchange ?? 'NFO',
        quantity,
      });
    }
    if (missing.length > 0) notify(`Not in the option chain: ${missing.join(', ')}.`, 'warning');
  };

  const openChart = (request: ChartRequest) => {
    setChartInstrument({
      instrumentId: request.instrumentToken,
      underlying: index,
      optionType: request.optionType,
      strike: request.strike,
    });
    setActiveTab('chart');
  };

  const tabProps = {
    refreshOrders,
    updatePositions: refreshPositions,
    ordersDisabled: blocking,
    selectedIndex: index,
    selectedExpiry: expiry,
    chartInstrument,
  };

  return (
    <Tooltip.Provider delayDuration={300}>
      <ChartTradingHost />
      <div className="terminal">
        <TopBar
          brokerName={BROKER_DISPLAY_NAMES[broker]}
          onOpenChart={(instrument) => {
            setChartInstrument(instrument);
            setActiveTab('chart');
          }}
          onLogout={
            broker === 'zerodha'
              ? async () => {
                  await zerodhaLogout();
                  orders.reset();
                }
              : undefined
          }
          selectedIndex={index}
          onIndexChange={(u) => void chooser.current?.choose(u)}
          expiries={expiries}
          selectedExpiry={expiry}
          onExpiryChange={(e) => index && void chooser.current?.choose(index, e)}
          underlyings={underlyings}
          subscriptions={selection ? [selection.underlying] : []}
        />
        {masterError && (
          <Alert>
            {masterError} Previous master retained.{' '}
            <Button size="sm" variant="outline" disabled={refreshingMaster} onClick={() => void retryMaster()}>
              {refreshingMaster ? 'Refreshing master…' : 'Retry master refresh'}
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
                  <OptionChainPanel
                    rows={rows}
                    index={index}
                    atmStrike={chain?.atmStrike ?? null}
                    ordersDisabled={blocking}
                    loading={selecting || (selection !== null && chain === undefined)}
                    onOrder={(strike, t, side) => addLegs(strike, [t], side)}
                    onStraddleOrder={(strike, side) => addLegs(strike, ['CE', 'PE'], side)}
                    viewMode="straddle"
                    range={10}
                    strikeStep={strikeStep}
                    quantity={quantity}
                    lotSize={lotSize}
                    onQuantityChange={setQuantity}
                    autoAdjust={settings.autoAdjustQuantity}
                    autoHedge={{
                      enabled: settings.autoHedge.enabled,
                      onChange: (on) => updateSettings({ autoHedge: { ...settings.autoHedge, enabled: on } }),
                    }}
                    onOpenChart={openChart}
                  />
                  <OrderPlacementSession ordersDisabled={blocking} />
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
          bottom={[{ id: 'management', icon: '◇', title: 'Management', content: <ManagementTable ordersDisabled={blocking} /> }]}
        />
      </div>
    </Tooltip.Provider>
  );
}

const NO_ROWS: readonly ChainRow[] = [];
