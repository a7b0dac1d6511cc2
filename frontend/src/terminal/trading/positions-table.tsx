import { useMemo, useState } from 'react';
import { formatMoney } from '@/shared/lib/format-india';
import { useOrders, type PositionRow } from '@/shared/stores/orders';
import { Button } from '@/shared/ui/button';
import { FilterSelect } from '@/terminal/trading/filter-select';
import { LtpCell, MtmCell, positionKey, positionSymbol, type ExtraColumns } from '@/terminal/trading/position-cells';
import { netQuantity } from '@/terminal/trading/position-mtm';
import {
  POSITION_COLUMNS,
  POSITION_FILTERS,
  tableViewsStore,
  useTableViews,
  type PositionFilter,
} from '@/terminal/trading/table-views';

// The account's positions of the day from the orders store, each with its live MTM.

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const price = (v: unknown) => (num(v) === null ? '--' : (v as number).toFixed(2));

function matches(filter: PositionFilter, row: PositionRow): boolean {
  if (filter === 'all') return true;
  return filter === 'open' ? netQuantity(row) !== 0 : netQuantity(row) === 0;
}

export function PositionsToolbar({ onUpdate }: { onUpdate: () => Promise<void> | void }) {
  const filter = useTableViews((s) => s.positionFilter);
  const columns = useTableViews((s) => s.positionColumns);
  const [updating, setUpdating] = useState(false);
  return (
    <div className="table-toolbar">
      <FilterSelect value={filter} options={POSITION_FILTERS} onChange={(f) => tableViewsStore.setState({ positionFilter: f })} />
      <Button
        size="sm"
        variant="outline"
        disabled={updating}
        onClick={async () => {
          setUpdating(true);
          try {
            await onUpdate();
          } finally {
            setUpdating(false);
          }
        }}
      >
        {updating ? 'Updating positions…' : 'Update positions'}
      </Button>
      <details className="column-menu">
        <summary>Columns</summary>
        <fieldset>
          <legend className="sr-only">Columns shown</legend>
          {POSITION_COLUMNS.map(([id, label]) => (
            <label key={id} className="check">
              <input
                type="checkbox"
                checked={columns[id]}
                onChange={(e) =>
                  tableViewsStore.setState((s) => ({ positionColumns: { ...s.positionColumns, [id]: e.target.checked } }))
                }
              />
              {label}
            </label>
          ))}
        </fieldset>
      </details>
    </div>
  );
}

/** `protection`: the stop-loss, target and trailing columns, when the terminal has them. */
export function PositionsTable({ protection }: { protection?: ExtraColumns }) {
  const all = useOrders((s) => s.positions);
  const filter = useTableViews((s) => s.positionFilter);
  const cols = useTableViews((s) => s.positionColumns);
  const rows = useMemo(() => all.filter((r) => matches(filter, r)), [all, filter]);
  if (rows.length === 0) return <p className="muted table-empty">No positions to show.</p>;
  return (
    <div className="table-scroll">
      <table className="data-table" aria-label="Positions">
        <thead>
          <tr>
            <th scope="col">Instrument</th>
            {cols.product && <th scope="col">Product</th>}
            <th scope="col" className="num">
              Net qty
            </th>
            {cols.avg && (
              <th scope="col" className="num">
                Avg
              </th>
            )}
            {cols.ltp && (
              <th scope="col" className="num">
                LTP
              </th>
            )}
            {cols.realized && (
              <th scope="col" className="num">
                Realized
              </th>
            )}
            {cols.unrealized && (
              <th scope="col" className="num">
                Unrealized
              </th>
            )}
            <th scope="col" className="num">
              MTM
            </th>
            {protection?.header}
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={positionKey(r)}>
              <td>{positionSymbol(r)}</td>
              {cols.product && <td>{String(r.product_type ?? r.product ?? '')}</td>}
              <td className="num">{netQuantity(r)}</td>
              {cols.avg && <td className="num">{price(netQuantity(r) !== 0 ? r.bep ?? r.entry_price : r.entry_price)}</td>}
              {cols.ltp && <LtpCell row={r} />}
              {cols.realized && <td className="num">{formatMoney(num(r.realized_mtm))}</td>}
              {cols.unrealized && <td className="num">{formatMoney(num(r.unrealized_mtm))}</td>}
              <MtmCell row={r} />
              {protection?.cells(r)}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
