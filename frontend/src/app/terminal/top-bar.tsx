import { ChartCandlestick, LogOut, Moon, RefreshCw, Settings, Sun } from 'lucide-react';
import { Tooltip } from 'radix-ui';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { formatClock12, formatExpiry, formatMoney } from '@/shared/lib/format-india';
import { NotificationsPanel } from '@/shared/notifications/notifications-panel';
import { optionChainViewStore, CHAIN_VIEWS, type ChainView } from '@/shared/settings/option-chain-view';
import { useSettings } from '@/shared/settings/settings-provider';
import { useMarketData, type FeedStatus } from '@/shared/stores/market-data';
import { toggleTheme, useTheme } from '@/shared/theme/theme-store';
import { Alert } from '@/shared/ui/alert';
import { Button } from '@/shared/ui/button';
import { LogViewer } from '@/desktop-shell/components/log-viewer';
import { TradingSettingsDialog } from '@/desktop-shell/components/trading-settings-dialog';
import type { SpotInstrument } from '@/terminal/charts/api/get-chart-instruments';
import { useChartInstruments } from '@/terminal/charts/chart-instrument-list';
import { useOptionChainView } from '@/terminal/option-chain/use-option-chain-view';
import { fetchBalance, useBalance } from '@/terminal/trading/balance-store';
import {
  LAMP_TEXT,
  lampState,
  readOrder,
  sortIndexes,
  spotKeyOf,
  SPOT_LABELS,
  TOP_BAR_LEFT_DEFAULT,
  TOP_BAR_LEFT_KEY,
  TOP_BAR_RIGHT_DEFAULT,
  TOP_BAR_RIGHT_KEY,
  writeOrder,
} from '@/app/terminal/layout-order';
import { useLongPressReorder } from '@/app/terminal/use-long-press-reorder';

export interface TopBarProps {
  brokerName: string;
  onLogout?: () => Promise<void>;
  selectedIndex: string;
  onIndexChange: (index: string) => void;
  expiries: readonly string[];
  selectedExpiry: string;
  onExpiryChange: (expiry: string) => void;
  underlyings: readonly { key: string }[];
  subscriptions: readonly string[];
  /** Opens a spot chart in the Trade panel. */
  onOpenChart: (instrument: SpotInstrument) => void;
}

const VIEW_LABELS: Record<ChainView, string> = { ltp: 'LTP', greek: 'Greek', oi: 'OI' };
export const LOGOUT_FAILED = 'Unable to log out. The current session is retained; please retry.';

export function TopBar(props: TopBarProps) {
  const [left, setLeft] = useState(() => readOrder(TOP_BAR_LEFT_KEY, TOP_BAR_LEFT_DEFAULT, 'TopBar'));
  const [right, setRight] = useState(() => readOrder(TOP_BAR_RIGHT_KEY, TOP_BAR_RIGHT_DEFAULT, 'TopBar'));
  const [logoutError, setLogoutError] = useState('');
  const leftDrag = useLongPressReorder(left, (o) => {
    setLeft(o);
    writeOrder(TOP_BAR_LEFT_KEY, o, 'TopBar');
  });
  const rightDrag = useLongPressReorder(right, (o) => {
    setRight(o);
    writeOrder(TOP_BAR_RIGHT_KEY, o, 'TopBar');
  });

  const leftItems: Record<string, ReactNode> = {
    'spot-prices': <SpotPrices selectedIndex={props.selectedIndex} onOpenChart={props.onOpenChart} />,
    'index-tabs': <IndexSelector {...props} />,
    expiry: <ExpirySelector {...props} />,
    'option-chain-view': <ChainViewSwitch />,
    // Order slicing stays in the stored order but is never offered here.
    'freeze-limit': null,
  };
  const rightItems: Record<string, ReactNode> = {
    'theme-toggle': <ThemeToggle />,
    logs: <LogViewer />,
    notifications: <NotificationsPanel />,
    settings: <SettingsButtons onLogout={props.onLogout} onLogoutError={setLogoutError} />,
    clock: <Clock />,
    'margin-summary': <MarginSummary />,
    'connection-status': <ConnectionLamps />,
  };

  return (
    <>
      {logoutError && <Alert>{logoutError}</Alert>}
      <header className="top-bar">
        <strong className="brand">Halvex Zurove</strong>
        <span className="muted">{props.brokerName}</span>
        <div className="bar-group" role="group" aria-label="Market">
          {left.map((id) =>
            leftItems[id] ? (
              <div key={id} className="bar-item" data-item={id} {...leftDrag.handlers(id)}>
                {leftItems[id]}
              </div>
            ) : null,
          )}
        </div>
        <span className="spacer" />
        <ClientSelector />
        <div className="bar-group" role="group" aria-label="Account">
          {right.map((id) => (
            <div key={id} className="bar-item" data-item={id} {...rightDrag.handlers(id)}>
              {rightItems[id]}
            </div>
          ))}
        </div>
        {leftDrag.ghost}
        {rightDrag.ghost}
      </header>
    </>
  );
}

function SpotPrices({
  selectedIndex,
  onOpenChart,
}: {
  selectedIndex: string;
  onOpenChart: (instrument: SpotInstrument) => void;
}) {
  const { settings } = useSettings();
  const { instruments } = useChartInstruments();
  const spots = useMarketData((s) => s.spots);
  const dark = useTheme((s) => s.resolved) === 'dark';
  let keys: string[];
  if (settings.spotDisplayMode === 'selected-index-plus-vix') {
    const own = spotKeyOf(selectedIndex);
    keys = [...(own && own !== 'vix' ? [own] : []), 'vix'];
  } else {
    keys = SPOT_LABELS.map(([k]) => k).filter((k) => settings.customSpotKeys.includes(k));
  }
  const priceOf = (key: string) => {
    for (const [name, v] of Object.entries(spots)) if (spotKeyOf(name) === key) return v;
    return undefined;
  };
  return (
    <div className="spots">
      {keys.map((k) => {
        const p = priceOf(k);
        const label = SPOT_LABELS.find(([s]) => s === k)?.[1] ?? k;
        const chart = instruments.find((i) => spotKeyOf(i.underlying) === k);
        return (
          <span key={k} className="spot">
            <span className="spot-head">
              <span className="spot-label">{label}</span>
              {chart && (
                <button
                  type="button"
                  className="icon-btn spot-chart"
                  aria-label={`Open ${label} chart`}
                  title={`Open ${label} chart`}
                  onClick={() => onOpenChart(chart)}
                >
                  <ChartCandlestick size={12} aria-hidden />
                </button>
              )}
            </span>
            <span className="spot-price" style={{ color: dark ? 'rgba(187, 199, 109, 0.9)' : 'rgb(107, 115, 52)' }}>
              {p === undefined ? '--' : p.toFixed(2)}
            </span>
          </span>
        );
      })}
    </div>
  );
}

function IndexSelector({ underlyings, subscriptions, selectedIndex, onIndexChange }: TopBarProps) {
  const names =
    underlyings.length > 0
      ? underlyings.map((u) => u.key)
      : subscriptions.length > 0
        ? [...subscriptions]
        : ['NIFTY', 'SENSEX', 'BANKNIFTY'];
  const options = sortIndexes([...new Set(names)]);
  if (options.length <= 1) return null;
  return (
    <label className="inline-field">
      <span>Index</span>
      <select value={selectedIndex} onChange={(e) => onIndexChange(e.target.value)}>
        {!options.includes(selectedIndex) && (
          <option value="" disabled>
            Select index
          </option>
        )}
        {options.map((o) => (
          <option key={o} value={o}>
            {o}
          </option>
        ))}
      </select>
    </label>
  );
}

function ExpirySelector({ expiries, selectedExpiry, onExpiryChange }: TopBarProps) {
  if (expiries.length === 0) return null;
  return (
    <label className="inline-field">
      <span>Expiry</span>
      <select value={expiries.includes(selectedExpiry) ? selectedExpiry : ''} onChange={(e) => onExpiryChange(e.target.value)}>
        {!expiries.includes(selectedExpiry) && (
          <option value="" disabled>
            Select expiry
          </option>
        )}
        {expiries.map((e) => (
          <option key={e} value={e}>
            {formatExpiry(e)}
          </option>
        ))}
      </select>
    </label>
  );
}

function ChainViewSwitch() {
  const view = useOptionChainView();
  const enabled = CHAIN_VIEWS.filter((v) => view.enabledViews[v]);
  if (enabled.length <= 1) return null;
  return (
    <div className="segmented" role="group" aria-label="Option chain view">
      {enabled.map((v) => (
        <button
          key={v}
          type="button"
          className={`seg${view.displayView === v ? ' seg-on' : ''}`}
          aria-pressed={view.displayView === v}
          onClick={() => optionChainViewStore.setDisplayView(v)}
        >
          {VIEW_LABELS[v]}
        </button>
      ))}
    </div>
  );
}

function ThemeToggle() {
  const resolved = useTheme((s) => s.resolved);
  return (
    <Button variant="ghost" size="icon" aria-label="Toggle theme" title="Toggle theme" onClick={toggleTheme}>
      {resolved === 'dark' ? <Sun size={18} aria-hidden /> : <Moon size={18} aria-hidden />}
    </Button>
  );
}

function SettingsButtons({
  onLogout,
  onLogoutError,
}: {
  onLogout?: () => Promise<void>;
  onLogoutError: (text: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [loggingOut, setLoggingOut] = useState(false);
  const running = useRef(false);
  return (
    <span className="inline">
      <Button variant="ghost" size="icon" aria-label="Trading Settings" title="Trading Settings" onClick={() => setOpen(true)}>
        <Settings size={18} aria-hidden />
      </Button>
      <TradingSettingsDialog isOpen={open} onClose={() => setOpen(false)} />
      {onLogout && (
        <Button
          variant="ghost"
          size="icon"
          aria-label="Log out"
          title="Log out"
          disabled={loggingOut}
          onClick={async () => {
            if (running.current) return;
            running.current = true;
            setLoggingOut(true);
            onLogoutError('');
            try {
              await onLogout();
            } catch {
              onLogoutError(LOGOUT_FAILED);
            } finally {
              running.current = false;
              setLoggingOut(false);
            }
          }}
        >
          <LogOut size={18} aria-hidden />
        </Button>
      )}
    </span>
  );
}

function Clock() {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  return (
    <time className="clock" aria-label="Indian time">
      {formatClock12(now)}
    </time>
  );
}

function MarginSummary() {
  const balance = useBalance((s) => s.balance);
  const raw = useBalance((s) => s.raw);
  const loading = useBalance((s) => s.loading);
  const cell = (label: string, v: number | undefined) => (
    <span className="margin-cell">
      <span className="spot-label">{label}</span>
      <span>{loading && !balance ? '…' : formatMoney(v ?? null)}</span>
    </span>
  );
  const mtm =
    raw && (raw.UnrealizedMtomPrsnt !== null || raw.RealizedMtomPrsnt !== null)
      ? (raw.UnrealizedMtomPrsnt ?? 0) + (raw.RealizedMtomPrsnt ?? 0)
      : null;
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <span className="margin-summary">
          {cell('Total', balance?.total)}
          {cell('Available', balance?.available)}
          {cell('Utilized', balance?.utilized)}
          <Button variant="ghost" size="icon" aria-label="Refresh margin" disabled={loading} onClick={() => void fetchBalance()}>
            <RefreshCw size={14} aria-hidden className={loading ? 'spin' : undefined} />
          </Button>
        </span>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" sideOffset={4}>
          <div>{raw?.EntityId ? `Margin - ${raw.EntityId}` : 'Margin'}</div>
          <div className="muted">Click to refresh</div>
          <div>Cash {formatMoney(raw?.NotionalCash ?? null)}</div>
          <div>Collateral {formatMoney(raw?.CollateralValue ?? null)}</div>
          <div className={mtm !== null && mtm < 0 ? 'loss' : 'profit'}>MTM {formatMoney(mtm)}</div>
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

function Lamp({ label, title, feed }: { label: string; title: string; feed: FeedStatus }) {
  const state = lampState(feed);
  const text = `${title} - ${feed.status || LAMP_TEXT[state]}`;
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <span className={`lamp lamp-${state}`} tabIndex={0} aria-label={text} data-state={state}>
          <span className="dot" aria-hidden /> {label}
        </span>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" sideOffset={4}>
          {text}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

function ConnectionLamps() {
  const connection = useMarketData((s) => s.connection);
  return (
    <span className="inline">
      <Lamp label="MKT" title="Market" feed={connection.market} />
      <Lamp label="INT" title="Interactive" feed={connection.interactive} />
    </span>
  );
}

function ClientSelector() {
  const { settings, updateSettings } = useSettings();
  if (settings.accountType !== 'dealer' || settings.clientIds.length === 0) return null;
  return (
    <label className="inline-field">
      <span>Client</span>
      <select
        value={settings.positionsClientFilter}
        onChange={(e) => updateSettings({ positionsClientFilter: e.target.value, clientId: e.target.value })}
      >
        {['ALL', ...settings.clientIds].map((c) => (
          <option key={c} value={c}>
            {c}
          </option>
        ))}
      </select>
    </label>
  );
}
