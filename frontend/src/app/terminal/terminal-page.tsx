import { LogOut, Moon, Settings, Sun } from 'lucide-react';
import { Tooltip } from 'radix-ui';
import { useCallback, useEffect, useRef, useState } from 'react';
import { BROKER_DISPLAY_NAMES, getActiveBroker } from '@/shared/api/broker-connection';
import { errorMessage } from '@/shared/api/client';
import { getMasterProgress } from '@/shared/api/get-master-progress';
import { getOptionChain, type ChainSelection } from '@/shared/api/get-option-chain';
import { postMasterGenerate } from '@/shared/api/post-master-generate';
import { postOptionChainSelect } from '@/shared/api/post-option-chain-select';
import { NotificationsPanel } from '@/shared/notifications/notifications-panel';
import { notify } from '@/shared/notifications/notify';
import { toast } from '@/shared/notifications/toast';
import { useSettings } from '@/shared/settings/settings-provider';
import { livePrices } from '@/shared/stores/live-prices';
import { useMarketData } from '@/shared/stores/market-data';
import { orders } from '@/shared/stores/orders';
import { syntheticFutures } from '@/shared/stores/synthetic-futures';
import { toggleTheme, useTheme } from '@/shared/theme/theme-store';
import { Alert } from '@/shared/ui/alert';
import { Button } from '@/shared/ui/button';
import { useMarketSocket, useTradingSocket } from '@/shared/ws/use-sockets';
import { useBrokerFeedSync } from '@/front-door/hooks/use-broker-feed-sync';
import type { SyncStatus } from '@/front-door/lib/feed-sync';
import { zerodhaLogout } from '@/zerodha-connection/api/post-kite-logout';
import { orderBlockingReason } from '@/app/terminal/blocking-reason';
import { OptionChainChooser } from '@/app/terminal/option-chain-chooser';
import { LogViewer } from '@/desktop-shell/components/log-viewer';
import { TradingSettingsDialog } from '@/desktop-shell/components/trading-settings-dialog';
import { subscribeStreams } from '@/app/terminal/stream-events';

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

const MASTER_STATUS_FAILED = 'Unable to check master refresh status. Retry the refresh.';

/** The trading terminal hub: joins both streams to the stores and lays out the panels. */
export function TerminalPage() {
  const broker = getActiveBroker();
  const subscribeMarket = useMarketSocket();
  const subscribeTrading = useTradingSocket();
  const { getLotSize } = useSettings();
  const [selection, setSelection] = useState<ChainSelection | null>(null);
  const [, setExpiries] = useState<string[]>([]);
  const [, setUnderlyings] = useState<{ key: string }[]>([]);
  const [selecting, setSelecting] = useState(false);
  const [masterError, setMasterError] = useState('');
  const [refreshingMaster, setRefreshingMaster] = useState(false);
  const [positionSync, setPositionSync] = useState<SyncStatus>({ synced: false, synchronizing: true, error: '' });
  const [, setQuantity] = useState(0);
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
    // Loading the hub's data on mount is this effect's synchronisation with the back end.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    void loadContext();
    void readMasterProgress();
    return () => {
      mounted.current = false;
      chooser.current?.cancel();
      livePrices.clear();
      syntheticFutures.clear();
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

  return (
    <Tooltip.Provider delayDuration={300}>
      <div className="terminal">
        <TopBar brokerName={BROKER_DISPLAY_NAMES[broker]} canLogout={broker === 'zerodha'} />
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
        <div className="panels">
          <div className="panels-top">
            <Panel id="optionchain" icon="◆" title="Option Chain" width="33%">
              The option chain screen is not part of this build yet, so this panel is empty.
            </Panel>
            <Panel id="trade-module" icon="◈" title="Trade">
              The order placement, rules and chart tabs are not part of this build yet, so this panel is empty.
            </Panel>
          </div>
          <Panel id="management" icon="◇" title="Management">
            The orders and positions tables are not part of this build yet, so this panel is empty.
          </Panel>
        </div>
      </div>
    </Tooltip.Provider>
  );
}

function Panel({
  id,
  icon,
  title,
  width,
  children,
}: {
  id: string;
  icon: string;
  title: string;
  width?: string;
  children: React.ReactNode;
}) {
  return (
    <section className="panel" data-panel={id} aria-label={title} style={width ? { flexBasis: width } : undefined}>
      <header className="panel-head">
        <span aria-hidden>{icon}</span> {title}
      </header>
      <div className="panel-empty muted">{children}</div>
    </section>
  );
}

function FeedDot({ label, connected, status }: { label: string; connected: boolean; status: string }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <span className={`feed ${connected ? 'feed-up' : 'feed-down'}`} tabIndex={0}>
          <span className="dot" aria-hidden /> {label}
        </span>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" sideOffset={4}>
          {status}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

function TopBar({ brokerName, canLogout }: { brokerName: string; canLogout: boolean }) {
  const connection = useMarketData((s) => s.connection);
  const resolved = useTheme((s) => s.resolved);
  const [loggingOut, setLoggingOut] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  return (
    <header className="top-bar">
      <strong className="brand">Halvex Zurove</strong>
      <span className="muted">{brokerName}</span>
      <FeedDot label="Market feed" connected={connection.market.connected} status={connection.market.status} />
      <FeedDot
        label="Order feed"
        connected={connection.interactive.connected}
        status={connection.interactive.status}
      />
      <span className="spacer" />
      <Button variant="ghost" size="icon" aria-label="Trading Settings" title="Trading Settings" onClick={() => setSettingsOpen(true)}>
        <Settings size={18} aria-hidden />
      </Button>
      <TradingSettingsDialog isOpen={settingsOpen} onClose={() => setSettingsOpen(false)} />
      <NotificationsPanel />
      <LogViewer />
      <Button variant="ghost" size="icon" aria-label="Toggle theme" onClick={toggleTheme}>
        {resolved === 'dark' ? <Sun size={18} aria-hidden /> : <Moon size={18} aria-hidden />}
      </Button>
      {canLogout && (
        <Button
          variant="ghost"
          size="sm"
          disabled={loggingOut}
          onClick={async () => {
            setLoggingOut(true);
            try {
              await zerodhaLogout();
              orders.reset();
            } catch (err) {
              notify(errorMessage(err), 'error');
            } finally {
              setLoggingOut(false);
            }
          }}
        >
          <LogOut size={16} aria-hidden /> Log out
        </Button>
      )}
    </header>
  );
}
