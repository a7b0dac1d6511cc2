import { CandlestickChart } from 'lucide-react';
import { memo, useEffect, useId, useRef, useState } from 'react';
import type { ChainView, Greek } from '@/shared/settings/option-chain-view';
import type { ChainRow } from '@/shared/stream/events';
import { rowsInRange, tokenOf, type OptionType, type Side } from '@/terminal/option-chain/chain-legs';
import { useOptionChainView } from '@/terminal/option-chain/use-option-chain-view';

// The option chain of the selected index and expiry: per strike the call and put in the chosen
// view (last price, Greeks or open interest), the straddle price, and buttons that put legs on
// the order ticket. Rows come from the market data store, so ticks redraw only this panel.

export interface ChartRequest {
  instrumentToken: number;
  strike: number;
  optionType: OptionType;
}

export interface OptionChainPanelProps {
  rows: readonly ChainRow[];
  index: string;
  atmStrike: number | null;
  ordersDisabled: string;
  loading: boolean;
  onOrder: (strike: number, optionType: OptionType, side: Side) => void;
  onStraddleOrder: (strike: number, side: Side) => void;
  viewMode: 'straddle';
  range: number;
  strikeStep: number;
  quantity: number;
  lotSize: number;
  onQuantityChange: (quantity: number) => void;
  autoAdjust: boolean;
  autoHedge: { enabled: boolean; onChange: (on: boolean) => void };
  onOpenChart: (request: ChartRequest) => void;
}

const GREEK_LABELS: Record<Greek, string> = { iv: 'IV', delta: 'Delta', gamma: 'Gamma', theta: 'Theta', vega: 'Vega', rho: 'Rho' };

const fixed = (v: unknown, digits = 2) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '--');
const whole = (v: unknown) =>
  typeof v === 'number' && Number.isFinite(v) ? Math.round(v).toLocaleString('en-IN') : '--';

function greekOf(row: ChainRow, t: OptionType, g: Greek): unknown {
  const greeks = row[t === 'CE' ? 'ce_greeks' : 'pe_greeks'];
  return greeks !== null && typeof greeks === 'object' ? (greeks as Record<string, unknown>)[g] : undefined;
}

function sideCells(row: ChainRow, t: OptionType, view: ChainView, greeks: readonly Greek[]) {
  const p = t === 'CE' ? 'ce' : 'pe';
  if (view === 'oi') return [<td key="oi" className="num">{whole(row[`${p}_oi`])}</td>];
  if (view === 'greek') {
    return greeks.map((g) => (
      <td key={g} className="num">
        {fixed(greekOf(row, t, g), g === 'iv' || g === 'delta' ? 2 : 4)}
      </td>
    ));
  }
  return [<td key="ltp" className="num">{fixed(row[`${p}_price`])}</td>];
}

function sideHeads(t: OptionType, view: ChainView, greeks: readonly Greek[]) {
  if (view === 'oi') return [<th key="oi" scope="col" className="num">{t} OI</th>];
  if (view === 'greek') return greeks.map((g) => <th key={g} scope="col" className="num">{t} {GREEK_LABELS[g]}</th>);
  return [<th key="ltp" scope="col" className="num">{t} LTP</th>];
}

export function OptionChainPanel(props: OptionChainPanelProps) {
  const { rows, atmStrike, range, loading, index } = props;
  const view = useOptionChainView();
  const shown = rowsInRange(rows, atmStrike, range);
  const greeks = view.selectedGreeks.straddle;
  const scroller = useRef<HTMLDivElement>(null);
  const hasRows = shown.length > 0;
  // Bring the ATM strike into view when it changes (and when the chain first fills), not on
  // every tick, so the user's own scrolling is left alone between moves of the market.
  useEffect(() => {
    const box = scroller.current;
    const strike = box?.querySelector<HTMLElement>('tr[aria-current="true"] .strike-col');
    if (!box || !strike) return;
    // Only the chain's own box scrolls, never the panel around it.
    const b = box.getBoundingClientRect();
    const r = strike.getBoundingClientRect();
    box.scrollTop += r.top - b.top - (box.clientHeight - r.height) / 2;
    box.scrollLeft += r.left - b.left - (box.clientWidth - r.width) / 2;
  }, [atmStrike, hasRows, view.displayView]);
  return (
    <div className="option-chain">
      <ChainControls
        quantity={props.quantity}
        lotSize={props.lotSize}
        onQuantityChange={props.onQuantityChange}
        autoAdjust={props.autoAdjust}
        autoHedge={props.autoHedge.enabled}
        onAutoHedge={props.autoHedge.onChange}
      />
      {shown.length === 0 ? (
        <p className="muted table-empty">{loading ? 'Loading option chain…' : `No option chain for ${index || 'the selected index'} yet.`}</p>
      ) : (
        <div className="chain-box">
          <div className="table-scroll" ref={scroller}>
            <table className="data-table chain-table" aria-label={`Option chain ${index}`}>
              <thead>
                <tr>
                  <th scope="col">
                    <span className="sr-only">Call orders</span>
                  </th>
                  {sideHeads('CE', view.displayView, greeks)}
                  <th scope="col" className="num strike-col">
                    Strike
                  </th>
                  {sideHeads('PE', view.displayView, greeks)}
                  <th scope="col">
                    <span className="sr-only">Put orders</span>
                  </th>
                  <th scope="col" className="num">
                    Straddle
                  </th>
                </tr>
              </thead>
              <tbody>
                {shown.map((row) => (
                  <ChainRowView
                    key={row.strike}
                    row={row}
                    atm={row.strike === atmStrike}
                    view={view.displayView}
                    greeks={greeks}
                    disabled={props.ordersDisabled !== ''}
                    onOrder={props.onOrder}
                    onStraddleOrder={props.onStraddleOrder}
                    onOpenChart={props.onOpenChart}
                  />
                ))}
              </tbody>
            </table>
          </div>
        </div>
      )}
    </div>
  );
}

interface RowProps {
  row: ChainRow;
  atm: boolean;
  view: ChainView;
  greeks: readonly Greek[];
  disabled: boolean;
  onOrder: OptionChainPanelProps['onOrder'];
  onStraddleOrder: OptionChainPanelProps['onStraddleOrder'];
  onOpenChart: OptionChainPanelProps['onOpenChart'];
}

// A row re-renders when its prices change; its buttons (and their icons) are cells of their own
// that re-render only when the strike's instruments or the order gate change.
const ChainRowView = memo(function ChainRowView({ row, atm, view, greeks, disabled, ...act }: RowProps) {
  const ce = tokenOf(row, 'CE');
  const pe = tokenOf(row, 'PE');
  return (
    <tr className={atm ? 'atm-row' : undefined} aria-current={atm ? 'true' : undefined}>
      <SideActions strike={row.strike} optionType="CE" token={ce} disabled={disabled} onOrder={act.onOrder} onOpenChart={act.onOpenChart} />
      {sideCells(row, 'CE', view, greeks)}
      <th scope="row" className="num strike-col">
        {row.strike}
        {atm && <span className="sr-only"> (ATM)</span>}
      </th>
      {sideCells(row, 'PE', view, greeks)}
      <SideActions strike={row.strike} optionType="PE" token={pe} disabled={disabled} onOrder={act.onOrder} onOpenChart={act.onOpenChart} />
      <td className="num chain-actions">
        {fixed(row.straddle)} <StraddleActions strike={row.strike} disabled={disabled} onStraddleOrder={act.onStraddleOrder} />
      </td>
    </tr>
  );
});

interface SideActionsProps {
  strike: number;
  optionType: OptionType;
  token: number | null;
  disabled: boolean;
  onOrder: OptionChainPanelProps['onOrder'];
  onOpenChart: OptionChainPanelProps['onOpenChart'];
}

const SideActions = memo(function SideActions({ strike, optionType: t, token, disabled, onOrder, onOpenChart }: SideActionsProps) {
  const name = `${strike} ${t}`;
  return (
    <td className="chain-actions">
      <button type="button" className="trade-btn buy" disabled={disabled || token === null} aria-label={`Buy ${name}`} onClick={() => onOrder(strike, t, 'BUY')}>
        B
      </button>
      <button type="button" className="trade-btn sell" disabled={disabled || token === null} aria-label={`Sell ${name}`} onClick={() => onOrder(strike, t, 'SELL')}>
        S
      </button>
      <button
        type="button"
        className="icon-btn"
        disabled={token === null}
        aria-label={`Open ${name} chart`}
        onClick={() => token !== null && onOpenChart({ instrumentToken: token, strike, optionType: t })}
      >
        <CandlestickChart size={14} aria-hidden />
      </button>
    </td>
  );
});

const StraddleActions = memo(function StraddleActions({
  strike,
  disabled,
  onStraddleOrder,
}: {
  strike: number;
  disabled: boolean;
  onStraddleOrder: OptionChainPanelProps['onStraddleOrder'];
}) {
  return (
    <>
      <button type="button" className="trade-btn buy" disabled={disabled} aria-label={`Buy ${strike} straddle`} onClick={() => onStraddleOrder(strike, 'BUY')}>
        B
      </button>
      <button type="button" className="trade-btn sell" disabled={disabled} aria-label={`Sell ${strike} straddle`} onClick={() => onStraddleOrder(strike, 'SELL')}>
        S
      </button>
    </>
  );
});

/** The quantity and hedge controls above the chain. */
export interface ChainControlsProps {
  quantity: number;
  lotSize: number;
  onQuantityChange: (quantity: number) => void;
  autoAdjust: boolean;
  autoHedge: boolean;
  onAutoHedge: (on: boolean) => void;
}

// Memoised apart from the rows: a tick must not touch the quantity field the user is typing in.
const ChainControls = memo(function ChainControls({ quantity, lotSize, onQuantityChange, autoAdjust, autoHedge, onAutoHedge }: ChainControlsProps) {
  const id = useId();
  const [draft, setDraft] = useState<string | null>(null);
  const [error, setError] = useState('');
  const commit = (text: string) => {
    const n = Number(text);
    if (!Number.isInteger(n) || n <= 0) {
      setError('Enter a whole quantity above zero.');
      return;
    }
    const q = autoAdjust && lotSize > 0 ? Math.max(lotSize, Math.round(n / lotSize) * lotSize) : n;
    if (lotSize > 0 && q % lotSize !== 0) {
      setError(`Quantity must be a multiple of the lot size ${lotSize}.`);
      return;
    }
    setError('');
    setDraft(null);
    onQuantityChange(q);
  };
  return (
    <div className="chain-controls">
      <label htmlFor={id}>Quantity</label>
      <input
        id={id}
        className="qty-input"
        inputMode="numeric"
        value={draft ?? String(quantity)}
        aria-invalid={error !== ''}
        aria-describedby={error ? `${id}-error` : `${id}-lot`}
        onChange={(e) => setDraft(e.target.value)}
        onBlur={(e) => commit(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') commit(e.currentTarget.value);
        }}
      />
      <span id={`${id}-lot`} className="muted small">
        Lot {lotSize > 0 ? lotSize : '--'}
        {lotSize > 0 && quantity > 0 ? ` · ${quantity / lotSize} lots` : ''}
      </span>
      {error && (
        <span id={`${id}-error`} className="field-error">
          {error}
        </span>
      )}
      <label className="check">
        <input type="checkbox" checked={autoHedge} onChange={(e) => onAutoHedge(e.target.checked)} />
        Auto hedge
      </label>
    </div>
  );
});
