import {
  Bell,
  Download,
  Gauge,
  Layers,
  LineChart,
  ListOrdered,
  Search,
  Shield,
  TrendingUp,
  User,
  Users,
  X,
  type LucideIcon,
} from 'lucide-react';
import { Dialog, VisuallyHidden } from 'radix-ui';
import { useState, useSyncExternalStore, type ReactNode } from 'react';
import { isDesktop } from '@/shared/bridge/bridge';
import { useSettings } from '@/shared/settings/settings-provider';
import { CHAIN_VIEWS, GREEKS, optionChainViewStore, type Greek } from '@/shared/settings/option-chain-view';
import { SPOT_KEYS, type TradingSettings } from '@/shared/settings/trading-settings';
import { Button } from '@/shared/ui/button';
import { BrokerAccountsEditor } from '@/desktop-shell/components/broker-accounts-editor';
import { UpdatesPanel } from '@/desktop-shell/components/updates-panel';
import {
  DIALOG_INDICES,
  clamp,
  defaultQuantityProblem,
  freezeLimitProblem,
  lotSizeProblem,
  protectionProblem,
  settleProtection,
  snapToLot,
  strikeDistanceProblem,
  triggerTicksProblem,
} from '@/desktop-shell/lib/settings-validation';

type Group = 'Trading' | 'Account' | 'Application';

interface Section {
  id: string;
  group: Group;
  label: string;
  description: string;
  keywords: string[];
  icon: LucideIcon;
  desktopOnly?: boolean;
  Content: () => ReactNode;
}

const SECTIONS: Section[] = [
  {
    id: 'broker-accounts',
    group: 'Account',
    label: 'Broker accounts',
    description: 'Update credentials and choose the active broker.',
    keywords: ['credentials', 'broker', 'switch', 'zerodha', 'kotak', 'dhan', 'fyers'],
    icon: Users,
    desktopOnly: true,
    Content: BrokerAccountsEditor,
  },
  {
    id: 'index-configuration',
    group: 'Trading',
    label: 'Index Configuration',
    description: 'Configure lot sizes, freeze limits, and default quantities per index.',
    keywords: ['index', 'lot', 'freeze', 'quantity', 'nifty', 'sensex', 'banknifty'],
    icon: Layers,
    Content: IndexConfiguration,
  },
  {
    id: 'order-defaults',
    group: 'Trading',
    label: 'Order Defaults',
    description: 'Set default order parameters for different product types.',
    keywords: ['order', 'product', 'type', 'time in force', 'max quantity'],
    icon: ListOrdered,
    Content: OrderDefaults,
  },
  {
    id: 'risk-protection',
    group: 'Trading',
    label: 'Risk & Protection',
    description: 'Configure risk management and protection settings.',
    keywords: ['market protection', 'auto adjust', 'trigger ticks'],
    icon: Shield,
    Content: RiskProtection,
  },
  {
    id: 'trailing-hedge',
    group: 'Trading',
    label: 'Trailing SL & Auto-Hedge',
    description: 'Configure trailing stop loss and auto-hedge settings.',
    keywords: ['trailing', 'stop loss', 'hedge', 'strike distance'],
    icon: TrendingUp,
    Content: TrailingHedge,
  },
  {
    id: 'position-display',
    group: 'Trading',
    label: 'Position Display',
    description: 'Control how strategy-tagged positions are grouped in the tables.',
    keywords: ['strategy', 'merge', 'position', 'group', 'filter'],
    icon: Gauge,
    Content: PositionDisplay,
  },
  {
    id: 'spot-display',
    group: 'Trading',
    label: 'Spot Display',
    description: 'Choose which spot prices are visible in the TopBar.',
    keywords: ['spot', 'topbar', 'vix', 'nifty', 'sensex', 'display'],
    icon: Bell,
    Content: SpotDisplay,
  },
  {
    id: 'option-chain',
    group: 'Trading',
    label: 'Option Chain',
    description: 'Customize option chain display views and Greek columns.',
    keywords: ['option chain', 'greek', 'oi', 'ltp', 'iv', 'delta', 'theta'],
    icon: LineChart,
    Content: OptionChainSection,
  },
  {
    id: 'account-info',
    group: 'Account',
    label: 'Account Info',
    description: 'View and manage your account information.',
    keywords: ['account', 'user', 'client'],
    icon: User,
    Content: AccountInfo,
  },
  {
    id: 'updates',
    group: 'Application',
    label: 'Updates',
    description: 'Check, install, upgrade, and roll back desktop app versions.',
    keywords: ['updates', 'version', 'release', 'rollback', 'downgrade'],
    icon: Download,
    Content: UpdatesPanel,
  },
];

const GROUPS: Group[] = ['Trading', 'Account', 'Application'];

export function matchingSections(search: string, desktop: boolean): Section[] {
  const needle = search.trim().toLowerCase();
  return SECTIONS.filter((s) => desktop || !s.desktopOnly).filter(
    (s) => !needle || s.label.toLowerCase().includes(needle) || s.keywords.some((k) => k.includes(needle)),
  );
}

/** The modal where every trading preference is edited; edits go straight into the store. */
export function TradingSettingsDialog({ isOpen, onClose }: { isOpen: boolean; onClose: () => void }) {
  const [active, setActive] = useState('index-configuration');
  const [search, setSearch] = useState('');
  const [confirmReset, setConfirmReset] = useState(false);
  const { resetSettings } = useSettings();
  const desktop = isDesktop();
  const listed = matchingSections(search, desktop);
  const current = SECTIONS.find((s) => s.id === active && (desktop || !s.desktopOnly)) ?? SECTIONS[1];

  return (
    <Dialog.Root open={isOpen} onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog-content settings-dialog" aria-describedby={undefined}>
          <VisuallyHidden.Root asChild>
            <Dialog.Title>Trading Settings</Dialog.Title>
          </VisuallyHidden.Root>
          <Dialog.Close asChild>
            <Button variant="ghost" size="icon" className="dialog-close" aria-label="Close">
              <X size={18} aria-hidden />
            </Button>
          </Dialog.Close>
          <nav className="settings-nav" aria-label="Settings sections">
            <label className="settings-search">
              <Search size={14} aria-hidden />
              <input
                type="search"
                aria-label="Search settings"
                placeholder="Search settings..."
                value={search}
                onChange={(e) => setSearch(e.target.value)}
              />
            </label>
            {listed.length === 0 && <p className="muted">No settings found</p>}
            {GROUPS.map((group) => {
              const inGroup = listed.filter((s) => s.group === group);
              if (inGroup.length === 0) return null;
              return (
                <div key={group} className="settings-group" role="group" aria-label={group}>
                  <div className="settings-group-title muted small">{group}</div>
                  {inGroup.map((s) => (
                    <button
                      key={s.id}
                      type="button"
                      className={`settings-nav-item${s.id === current?.id ? ' active' : ''}`}
                      aria-current={s.id === current?.id ? 'page' : undefined}
                      onClick={() => setActive(s.id)}
                    >
                      <s.icon size={16} aria-hidden /> {s.label}
                    </button>
                  ))}
                </div>
              );
            })}
            <div className="settings-reset">
              {confirmReset ? (
                <div role="group" aria-label="Reset settings">
                  <p>Reset all settings to default?</p>
                  <Button
                    size="sm"
                    variant="destructive"
                    onClick={() => {
                      resetSettings();
                      setConfirmReset(false);
                    }}
                  >
                    Yes
                  </Button>{' '}
                  <Button size="sm" variant="outline" onClick={() => setConfirmReset(false)}>
                    No
                  </Button>
                </div>
              ) : (
                <Button size="sm" variant="outline" onClick={() => setConfirmReset(true)}>
                  Reset to defaults
                </Button>
              )}
            </div>
          </nav>
          {current && (
            <section className="settings-section" aria-label={current.label}>
              <h2>{current.label}</h2>
              <p className="muted">{current.description}</p>
              <current.Content />
            </section>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

// ---- sections

function ProblemText({ problem }: { problem: string | null }) {
  return problem ? <p className="error-text small">{problem}</p> : null;
}

function Toggle({
  label,
  checked,
  onChange,
}: {
  label: string;
  checked: boolean;
  onChange: (on: boolean) => void;
}) {
  return (
    <label className="settings-switch">
      <input type="checkbox" role="switch" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

type IndexField = 'lotSizes' | 'freezeLimits' | 'defaultQuantity';

function IndexConfiguration() {
  const { settings, updateSettings, getLotSize } = useSettings();
  const rows: { label: string; field: IndexField; problem: (s: TradingSettings, i: string) => string | null; cap?: number }[] = [
    { label: 'Lot Size', field: 'lotSizes', problem: lotSizeProblem },
    { label: 'Freeze Limit', field: 'freezeLimits', problem: freezeLimitProblem, cap: 10000 },
    { label: 'Default Quantity', field: 'defaultQuantity', problem: defaultQuantityProblem, cap: 1_000_000 },
  ];
  const write = (field: IndexField, index: string, value: number) =>
    updateSettings({ [field]: { ...settings[field], [index]: value } } as Partial<TradingSettings>);
  return (
    <table className="settings-table">
      <thead>
        <tr>
          <th>Variable</th>
          {DIALOG_INDICES.map((i) => (
            <th key={i}>{i}</th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((row) => (
          <tr key={row.field}>
            <th scope="row">{row.label}</th>
            {DIALOG_INDICES.map((index) => {
              const problem = row.problem(settings, index);
              return (
                <td key={index}>
                  <input
                    type="number"
                    inputMode="numeric"
                    aria-label={`${index} ${row.label}`}
                    aria-invalid={problem ? true : undefined}
                    title={problem ?? undefined}
                    className={problem ? 'invalid' : undefined}
                    value={settings[row.field][index] ?? 0}
                    onChange={(e) => write(row.field, index, Number.parseInt(e.target.value, 10) || 0)}
                    onBlur={(e) => {
                      if (!row.cap) return;
                      const typed = Number.parseInt(e.target.value, 10);
                      const snapped = snapToLot(typed, settings.lotSizes[index] ?? 0, getLotSize(index), row.cap);
                      write(row.field, index, snapped);
                    }}
                  />
                </td>
              );
            })}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Choice({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: string;
  options: readonly (readonly [string, string])[];
  onChange: (v: string) => void;
}) {
  return (
    <label className="settings-row">
      <span>{label}</span>
      <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}

const same = (vs: string[]) => vs.map((v) => [v, v] as const);

function OrderDefaults() {
  const { settings, updateSettings } = useSettings();
  const set = (key: keyof TradingSettings['orderDefaults'], v: string) =>
    updateSettings({ orderDefaults: { ...settings.orderDefaults, [key]: v } });
  return (
    <div className="settings-rows">
      <Choice label="Product Type" value={settings.orderDefaults.productType} options={same(['NRML', 'MIS', 'CNC'])} onChange={(v) => set('productType', v)} />
      <Choice label="Time in Force" value={settings.orderDefaults.timeInForce} options={same(['DAY', 'IOC'])} onChange={(v) => set('timeInForce', v)} />
      <Choice label="Order Type" value={settings.orderDefaults.orderType} options={same(['MARKET', 'LIMIT'])} onChange={(v) => set('orderType', v)} />
    </div>
  );
}

function RiskProtection() {
  const { settings, updateSettings } = useSettings();
  const [draft, setDraft] = useState<string | null>(null);
  const pct = settings.marketProtection.percentage;
  const protection = (patch: Partial<TradingSettings['marketProtection']>) =>
    updateSettings({ marketProtection: { ...settings.marketProtection, ...patch } });
  return (
    <div className="settings-rows">
      <div className="settings-block">
        <strong>Trade from charts</strong>
        <p className="muted small">Show Buy, Sell, positions, and protection controls on option charts.</p>
        <Toggle label="Trade from charts" checked={settings.chartTradingEnabled === true} onChange={(on) => updateSettings({ chartTradingEnabled: on })} />
      </div>
      <div className="settings-block">
        <label htmlFor="trigger-ticks">
          <strong>Trigger Confirmation Ticks</strong>
        </label>
        <p className="muted small">Actions fire after N consecutive true ticks.</p>
        <input
          id="trigger-ticks"
          type="number"
          min={1}
          max={20}
          value={settings.triggerTicks}
          onChange={(e) => {
            const n = e.target.value === '' ? 1 : Number.parseInt(e.target.value, 10);
            updateSettings({ triggerTicks: clamp(Number.isNaN(n) ? 1 : n, 1, 20) });
          }}
        />
        <ProblemText problem={triggerTicksProblem(settings)} />
      </div>
      <Toggle
        label="Auto-adjust quantity to nearest lot size multiple"
        checked={settings.autoAdjustQuantity}
        onChange={(on) => updateSettings({ autoAdjustQuantity: on })}
      />
      <div className="settings-block">
        <Toggle
          label="Market Protection (convert market orders to limit)"
          checked={settings.marketProtection.enabled}
          onChange={(on) => protection({ enabled: on })}
        />
        {settings.marketProtection.enabled && (
          <>
            <label className="settings-row">
              <span>Protection %</span>
              <input
                type="number"
                min={0.1}
                max={10}
                step={0.1}
                aria-label="Protection %"
                value={draft ?? String(pct)}
                onChange={(e) => {
                  setDraft(e.target.value);
                  protection({ percentage: e.target.value === '' ? 5 : Number(e.target.value) });
                }}
                onBlur={(e) => {
                  setDraft(null);
                  protection({ percentage: settleProtection(e.target.value) });
                }}
              />
            </label>
            <ProblemText problem={protectionProblem(settings)} />
            <p className="muted small">{`BUY at LTP+${pct}%, SELL at LTP-${pct}%`}</p>
          </>
        )}
      </div>
      <div className="settings-block">
        <Toggle
          label="Cancel all open orders before exiting positions"
          checked={settings.cancelAllOrdersBeforeExit}
          onChange={(on) => updateSettings({ cancelAllOrdersBeforeExit: on })}
        />
        <p className="muted small">When enabled, all open orders are cancelled before exit orders are placed. Off by default.</p>
      </div>
    </div>
  );
}

const RATIOS = ['1:1', '1:2', '1:3', '1:4', '1:5'];

function TrailingHedge() {
  const { settings, updateSettings } = useSettings();
  const trailing = (patch: Partial<TradingSettings['trailingSL']>) =>
    updateSettings({ trailingSL: { ...settings.trailingSL, ...patch } });
  return (
    <div className="settings-rows">
      <Choice
        label="Mode"
        value={settings.trailingSL.mode}
        options={[
          ['immediate', 'Immediate'],
          ['profit', 'Profit'],
        ]}
        onChange={(v) => trailing({ mode: v as TradingSettings['trailingSL']['mode'] })}
      />
      <Choice label="Ratio" value={settings.trailingSL.ratio} options={same(RATIOS)} onChange={(v) => trailing({ ratio: v })} />
      <Toggle
        label="Default Strike Distance for Auto-Hedge"
        checked={settings.autoHedge.enabled}
        onChange={(on) => updateSettings({ autoHedge: { ...settings.autoHedge, enabled: on } })}
      />
      {settings.autoHedge.enabled &&
        DIALOG_INDICES.map((index) => {
          const distance = settings.autoHedge.strikeDistance[index] ?? 5;
          const step = settings.strikeSteps[index] ?? 50;
          return (
            <div key={index} className="settings-block">
              <label className="settings-row">
                <span>{`${index} Strike Distance`}</span>
                <input
                  type="number"
                  min={1}
                  max={20}
                  aria-label={`${index} Strike Distance`}
                  value={distance}
                  onChange={(e) => {
                    const n = e.target.value === '' ? 5 : Number.parseInt(e.target.value, 10);
                    updateSettings({
                      autoHedge: {
                        ...settings.autoHedge,
                        strikeDistance: { ...settings.autoHedge.strikeDistance, [index]: clamp(Number.isNaN(n) ? 5 : n, 1, 20) },
                      },
                    });
                  }}
                />
              </label>
              <ProblemText problem={strikeDistanceProblem(settings, index)} />
              <p className="muted small">{`${step}pt steps (${step * distance}pt away)`}</p>
            </div>
          );
        })}
    </div>
  );
}

function PositionDisplay() {
  const { settings } = useSettings();
  return (
    <div className="settings-rows">
      <h3>Position Display</h3>
      <p>
        Strategy/manager/client merging has been removed. Positions are now displayed per instrument exactly as received
        from the backend.
      </p>
      {settings.accountType === 'dealer' && <p>Use the top-bar client filter to narrow positions by account.</p>}
    </div>
  );
}

const SPOT_MODES = [
  ['selected-index-plus-vix', 'Selected Index + VIX', 'Show only the currently selected index from the TopBar selector, plus INDIA VIX.'],
  ['custom', 'Custom', 'Manually choose which spot prices appear in the TopBar.'],
] as const;

function SpotDisplay() {
  const { settings, updateSettings } = useSettings();
  const mode = SPOT_MODES.find(([m]) => m === settings.spotDisplayMode) ?? SPOT_MODES[1];
  return (
    <div className="settings-rows">
      <div className="settings-block">
        <strong>Display mode</strong>
        <p className="muted small">Choose how spot prices are filtered in the TopBar.</p>
        <div className="inline">
          {SPOT_MODES.map(([m, label]) => (
            <Button
              key={m}
              size="sm"
              variant={settings.spotDisplayMode === m ? 'primary' : 'outline'}
              aria-pressed={settings.spotDisplayMode === m}
              onClick={() => updateSettings({ spotDisplayMode: m })}
            >
              {label}
            </Button>
          ))}
        </div>
        <p>
          <strong>{mode[1]}</strong> <span className="muted">{mode[2]}</span>
        </p>
      </div>
      {settings.spotDisplayMode === 'custom' && (
        <fieldset className="settings-block">
          <legend>Visible spots</legend>
          {SPOT_KEYS.map(([key, label]) => (
            <label key={key} className="settings-check">
              <input
                type="checkbox"
                checked={settings.customSpotKeys.includes(key)}
                onChange={(e) =>
                  updateSettings({
                    customSpotKeys: e.target.checked
                      ? [...settings.customSpotKeys.filter((k) => k !== key), key]
                      : settings.customSpotKeys.filter((k) => k !== key),
                  })
                }
              />
              {label}
            </label>
          ))}
        </fieldset>
      )}
    </div>
  );
}

const VIEW_LABELS = { ltp: 'LTP', greek: 'Greek', oi: 'OI' } as const;
const GREEK_LABELS: Record<Greek, string> = { iv: 'IV', delta: 'Delta', gamma: 'Gamma', theta: 'Theta', vega: 'Vega', rho: 'Rho' };
const PAIRINGS = [
  ['distance', 'Distance'],
  ['similarPremium', 'Similar Premium'],
  ['similarDelta', 'Similar Delta'],
] as const;

function OptionChainSection() {
  const view = useSyncExternalStore(optionChainViewStore.subscribe, optionChainViewStore.getState);
  const greekBox = (kind: 'straddle' | 'strangle', title: string, description: string) => (
    <fieldset className="settings-block">
      <legend>{title}</legend>
      <p className="muted small">{description}</p>
      {GREEKS.map((g) => (
        <label key={g} className="settings-check">
          <input
            type="checkbox"
            aria-label={`${title} ${GREEK_LABELS[g]}`}
            checked={view.selectedGreeks[kind].includes(g)}
            onChange={(e) =>
              optionChainViewStore.setSelectedGreeks(
                kind,
                e.target.checked ? [...view.selectedGreeks[kind], g] : view.selectedGreeks[kind].filter((x) => x !== g),
              )
            }
          />
          {GREEK_LABELS[g]}
        </label>
      ))}
    </fieldset>
  );
  return (
    <div className="settings-rows">
      <fieldset className="settings-block">
        <legend>Enabled Views</legend>
        <p className="muted small">Choose which option chain views appear in the TopBar toggle.</p>
        {CHAIN_VIEWS.map((v) => (
          <label key={v} className="settings-check">
            <input
              type="checkbox"
              checked={view.enabledViews[v]}
              onChange={(e) => optionChainViewStore.setEnabledViews({ [v]: e.target.checked })}
            />
            {VIEW_LABELS[v]}
          </label>
        ))}
      </fieldset>
      <div className="settings-block" role="group" aria-label="Default Display View">
        <strong>Default Display View</strong>
        <p className="muted small">The view shown when the terminal loads.</p>
        {CHAIN_VIEWS.filter((v) => view.enabledViews[v]).map((v) => (
          <Button
            key={v}
            size="sm"
            variant={view.displayView === v ? 'primary' : 'outline'}
            aria-pressed={view.displayView === v}
            onClick={() => optionChainViewStore.setDisplayView(v)}
          >
            {VIEW_LABELS[v]}
          </Button>
        ))}
      </div>
      <div className="settings-block" role="group" aria-label="Strangle Pairing">
        <strong>Strangle Pairing</strong>
        <p className="muted small">How the CE and PE strikes are matched in strangle view.</p>
        {PAIRINGS.map(([m, label]) => (
          <Button
            key={m}
            size="sm"
            variant={view.stranglePairingMode === m ? 'primary' : 'outline'}
            aria-pressed={view.stranglePairingMode === m}
            onClick={() => optionChainViewStore.setStranglePairingMode(m)}
          >
            {label}
          </Button>
        ))}
      </div>
      {greekBox('straddle', 'Straddle Greek Columns', 'Greeks shown in Greek view for straddle mode.')}
      {greekBox('strangle', 'Strangle Greek Columns', 'Greeks shown in Greek view for strangle mode.')}
    </div>
  );
}

function AccountInfo() {
  const { settings } = useSettings();
  const type = settings.accountType || 'unknown';
  const rows: [string, string][] = [
    ['Account Type', type.charAt(0).toUpperCase() + type.slice(1)],
    ['User ID', settings.userId || '-'],
    ['Trading Client ID', settings.clientId || settings.userId || '-'],
  ];
  if (settings.accountType === 'dealer') rows.push(['Mapped Client IDs', settings.clientIds.join(', ') || '-']);
  return (
    <dl className="settings-rows">
      {rows.map(([k, v]) => (
        <div key={k} className="settings-row">
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}
