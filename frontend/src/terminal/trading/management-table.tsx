import { memo, useId, useMemo, useState, type ReactNode } from 'react';
import { useSettings } from '@/shared/settings/settings-provider';
import { useOrders, type PositionRow } from '@/shared/stores/orders';
import { Button } from '@/shared/ui/button';
import { exitPositions } from '@/terminal/trading/exit-positions';
import { LtpCell, MtmCell, positionKey, positionSymbol, type ExtraColumns } from '@/terminal/trading/position-cells';
import { netQuantity } from '@/terminal/trading/position-mtm';

// The open positions with their live MTM and the exits: one position, all of them, or a
// percentage of each.

export interface ManagementTableProps {
  ordersDisabled: string;
  /** The protection columns of each position, when the terminal has them. */
  protection?: ExtraColumns;
  /** Shown above the table and mounted with it (the terminal's protection panel). */
  panel?: ReactNode;
}

// Memoised: the terminal re-renders for its own state, which this panel does not show.
export const ManagementTable = memo(function ManagementTable({ ordersDisabled, protection, panel }: ManagementTableProps) {
  const { settings } = useSettings();
  const all = useOrders((s) => s.positions);
  const open = useMemo(() => all.filter((r) => netQuantity(r) !== 0), [all]);
  const [percent, setPercent] = useState('50');
  const [percentError, setPercentError] = useState('');
  const [busy, setBusy] = useState(false);
  const percentId = useId();
  const blocked = ordersDisabled !== '' || busy;

  const run = async (rows: readonly PositionRow[], pct: number) => {
    setBusy(true);
    try {
      await exitPositions(rows, pct, settings);
    } finally {
      setBusy(false);
    }
  };

  const exitShare = (form: HTMLFormElement) => {
    const pct = Number(percent);
    if (!Number.isInteger(pct) || pct < 1 || pct > 100) {
      setPercentError('Enter a whole percentage from 1 to 100.');
      form.querySelector<HTMLInputElement>('input')?.focus();
      return;
    }
    setPercentError('');
    void run(open, pct);
  };

  return (
    <div className="management">
      <form
        className="table-toolbar"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          exitShare(e.currentTarget);
        }}
      >
        <span className="muted">{open.length} open positions</span>
        <Button size="sm" variant="destructive" disabled={blocked || open.length === 0} onClick={() => void run(open, 100)}>
          Exit all
        </Button>
        <label className="inline-field" htmlFor={percentId}>
          Exit percentage
        </label>
        <input
          id={percentId}
          className="qty-input"
          inputMode="numeric"
          value={percent}
          aria-invalid={percentError !== ''}
          aria-describedby={percentError ? `${percentId}-error` : undefined}
          onChange={(e) => setPercent(e.target.value)}
        />
        <Button size="sm" variant="outline" type="submit" disabled={blocked || open.length === 0}>
          Exit %
        </Button>
        {percentError && (
          <span id={`${percentId}-error`} className="field-error">
            {percentError}
          </span>
        )}
      </form>
      {panel}
      {open.length === 0 ? (
        <p className="muted table-empty">No open positions.</p>
      ) : (
        <div className="table-scroll">
          <table className="data-table" aria-label="Open positions">
            <thead>
              <tr>
                <th scope="col">Instrument</th>
                <th scope="col" className="num">
                  Net qty
                </th>
                <th scope="col" className="num">
                  LTP
                </th>
                <th scope="col" className="num">
                  MTM
                </th>
                {protection?.header}
                <th scope="col">
                  <span className="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {open.map((r) => (
                <tr key={positionKey(r)}>
                  <td>{positionSymbol(r)}</td>
                  <td className="num">{netQuantity(r)}</td>
                  <LtpCell row={r} />
                  <MtmCell row={r} />
                  {protection?.cells(r)}
                  <td>
                    <Button
                      size="sm"
                      variant="outline"
                      disabled={blocked}
                      aria-label={`Exit ${positionSymbol(r)}`}
                      onClick={() => void run([r], 100)}
                    >
                      Exit
                    </Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
});
