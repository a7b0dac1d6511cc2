import { useState } from 'react';
import { errorMessage } from '@/shared/api/client';
import { notify } from '@/shared/notifications/notify';
import type { ChartInstrument } from '@/terminal/charts/instrument';
import { useChartConnection } from '@/terminal/charts/trading-bridge';

const BFO_UNDERLYINGS = new Set(['SENSEX', 'BANKEX']);

function lotSizeOf(settings: unknown, underlying: string): number {
  const lots = (settings as { lotSizes?: Record<string, unknown> } | undefined)?.lotSizes;
  const v = lots?.[underlying];
  return typeof v === 'number' && Number.isInteger(v) && v > 0 ? v : 1;
}

/** The chart window's trading controls: market orders and closing the open position, sent to the main window. */
export function ChartTradingBar({ instrument }: { instrument: ChartInstrument }) {
  const snapshot = useChartConnection((c) => c.snapshot);
  const online = useChartConnection((c) => c.online);
  const dispatch = useChartConnection((c) => c.dispatch);
  const lot = lotSizeOf(snapshot?.settings, instrument.underlying);
  const [lots, setLots] = useState(1);
  const [busy, setBusy] = useState(false);

  const status = !online
    ? 'Keep the main terminal open and connected'
    : !snapshot?.enabled
      ? 'Chart trading is disabled'
      : !snapshot.ready
        ? 'Wait for the main terminal to synchronize'
        : 'Chart trading is live';

  async function run(action: Record<string, unknown> & { type: 'market' | 'close' | 'level' | 'fraction' | 'trailing' }, done: string) {
    setBusy(true);
    try {
      await dispatch(action);
      notify(done, 'success');
    } catch (err) {
      notify(errorMessage(err, 'Chart action failed'), 'error');
    } finally {
      setBusy(false);
    }
  }

  const exchange = BFO_UNDERLYINGS.has(instrument.underlying) ? 'BFO' : 'NFO';
  const tradable = instrument.optionType !== 'SPOT';
  const disabled = busy || !online || !snapshot?.enabled || !snapshot.ready;
  const positions = (snapshot?.positions ?? []) as { instrument_token?: unknown; quantity?: unknown }[];
  const hasPosition = positions.some((p) => p.instrument_token === instrument.instrumentId && p.quantity !== 0);
  const market = (side: 'BUY' | 'SELL') =>
    void run(
      { type: 'market', instrument_token: instrument.instrumentId, exchange, transaction_type: side, quantity: lots * lot },
      `${side === 'BUY' ? 'Buy' : 'Sell'} order sent from the chart.`,
    );

  return (
    <div className="chart-trading-bar">
      <span role="status" className="small">
        {status}
      </span>
      {tradable && (
        <>
          <label className="inline-field">
            <span>Lots</span>
            <input
              type="number"
              min={1}
              step={1}
              value={lots}
              onChange={(e) => setLots(Math.max(1, Math.floor(Number(e.target.value) || 1)))}
            />
          </label>
          <button type="button" className="btn btn-sm btn-primary" disabled={disabled} onClick={() => market('BUY')}>
            Buy
          </button>
          <button type="button" className="btn btn-sm btn-destructive" disabled={disabled} onClick={() => market('SELL')}>
            Sell
          </button>
          <button
            type="button"
            className="btn btn-sm btn-outline"
            disabled={disabled}
            onClick={() => void run({ type: 'close', instrument_token: instrument.instrumentId }, 'Close order sent from the chart.')}
          >
            Close position
          </button>
          {hasPosition && <ProtectionControls token={instrument.instrumentId} disabled={disabled} run={run} />}
        </>
      )}
    </div>
  );
}

type Run = (action: Record<string, unknown> & { type: 'level' | 'fraction' | 'trailing' }, done: string) => Promise<void>;

/** The protection of the chart's open position: stop-loss and target prices, exit shares, trailing. */
function ProtectionControls({ token, disabled, run }: { token: number; disabled: boolean; run: Run }) {
  const [sl, setSl] = useState('');
  const [tp, setTp] = useState('');
  const level = (kind: 'SL' | 'TP', text: string) => {
    const price = text.trim() === '' ? null : Number(text);
    void run({ type: 'level', instrument_token: token, kind, price }, kind === 'SL' ? 'Stop-loss saved.' : 'Target saved.');
  };
  const fraction = (kind: 'SL' | 'TP', value: string) =>
    void run({ type: 'fraction', instrument_token: token, kind, fraction: Number(value) }, 'Exit share saved.');
  return (
    <span className="chart-protection">
      {(
        [
          ['SL', sl, setSl, 'Stop-loss'],
          ['TP', tp, setTp, 'Target'],
        ] as const
      ).map(([kind, value, set, label]) => (
        <span key={kind} className="inline-field">
          <input aria-label={`${label} price`} inputMode="decimal" className="qty-input" value={value} onChange={(e) => set(e.target.value)} />
          <button type="button" className="btn btn-sm btn-outline" disabled={disabled} onClick={() => level(kind, value)}>
            Set {kind}
          </button>
          <select aria-label={`${label} exit`} disabled={disabled} defaultValue="1" onChange={(e) => fraction(kind, e.target.value)}>
            <option value="1">All</option>
            <option value="0.5">Half</option>
            <option value="0.25">Quarter</option>
          </select>
        </span>
      ))}
      <button
        type="button"
        className="btn btn-sm btn-outline"
        disabled={disabled}
        onClick={() => void run({ type: 'trailing', instrument_token: token, enabled: true }, 'Trailing stop on.')}
      >
        Trail on
      </button>
      <button
        type="button"
        className="btn btn-sm btn-outline"
        disabled={disabled}
        onClick={() => void run({ type: 'trailing', instrument_token: token, enabled: false }, 'Trailing stop off.')}
      >
        Trail off
      </button>
    </span>
  );
}
