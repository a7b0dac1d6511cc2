import { useMemo, useState } from 'react';
import { errorMessage } from '@/shared/api/client';
import { formatTime } from '@/shared/lib/format-india';
import { notify } from '@/shared/notifications/notify';
import { useOrders, type OrderRecord } from '@/shared/stores/orders';
import { Button } from '@/shared/ui/button';
import { deleteOrders } from '@/terminal/api/delete-orders';
import { postCancelOrder } from '@/terminal/api/post-cancel-order';
import { FilterSelect } from '@/terminal/trading/filter-select';
import {
  isOpenStatus,
  ORDER_FILTERS,
  orderMatches,
  tableViewsStore,
  useTableViews,
} from '@/terminal/trading/table-views';

// The day's order book, newest first, from the orders store (order book reads and the trading
// stream's order events).

function newestFirst(a: OrderRecord, b: OrderRecord): number {
  const ta = a.exchange_update_timestamp ?? a.order_timestamp ?? '';
  const tb = b.exchange_update_timestamp ?? b.order_timestamp ?? '';
  return tb.localeCompare(ta) || b.order_id.localeCompare(a.order_id);
}

function useVisibleOrders(): OrderRecord[] {
  const book = useOrders((s) => s.orders);
  const filter = useTableViews((s) => s.orderFilter);
  return useMemo(
    () => Object.values(book).filter((o) => orderMatches(filter, o.status)).sort(newestFirst),
    [book, filter],
  );
}

export function OrdersToolbar({ onRefresh }: { onRefresh: () => Promise<void> | void }) {
  const filter = useTableViews((s) => s.orderFilter);
  const count = useVisibleOrders().length;
  const openCount = useOrders((s) => Object.values(s.orders).filter((o) => isOpenStatus(o.status)).length);
  const [busy, setBusy] = useState(false);
  const cancelAll = async () => {
    setBusy(true);
    try {
      const r = await deleteOrders();
      if (!r.success) throw new Error(r.error || 'Unable to cancel the open orders.');
      notify('Cancellation requested for all open orders.', 'success');
    } catch (err) {
      notify(errorMessage(err, 'Unable to cancel the open orders.'), 'error');
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="table-toolbar">
      <FilterSelect value={filter} options={ORDER_FILTERS} onChange={(f) => tableViewsStore.setState({ orderFilter: f })} />
      <span className="muted" aria-label="Order count">
        {count} orders
      </span>
      <Button size="sm" variant="outline" onClick={() => void onRefresh()}>
        Refresh orders
      </Button>
      <Button size="sm" variant="destructive" disabled={busy || openCount === 0} onClick={() => void cancelAll()}>
        Cancel all
      </Button>
    </div>
  );
}

export function OrdersTable() {
  const rows = useVisibleOrders();
  const [cancelling, setCancelling] = useState<string | null>(null);
  const cancel = async (id: string) => {
    setCancelling(id);
    try {
      const r = await postCancelOrder(id);
      if (!r.success) throw new Error(r.error || 'Unable to cancel the order.');
      notify(`Cancellation requested for order ${id}.`, 'success');
    } catch (err) {
      notify(errorMessage(err, 'Unable to cancel the order.'), 'error');
    } finally {
      setCancelling(null);
    }
  };
  if (rows.length === 0) return <p className="muted table-empty">No orders to show.</p>;
  return (
    <div className="table-scroll">
      <table className="data-table" aria-label="Orders">
        <thead>
          <tr>
            <th scope="col">Time</th>
            <th scope="col">Instrument</th>
            <th scope="col">Side</th>
            <th scope="col" className="num">
              Qty
            </th>
            <th scope="col" className="num">
              Avg price
            </th>
            <th scope="col">Status</th>
            <th scope="col">
              <span className="sr-only">Actions</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {rows.map((o) => (
            <tr key={o.order_id}>
              <td>{formatTime(o.order_timestamp)}</td>
              <td>{o.tradingsymbol || o.order_id}</td>
              <td className={o.transaction_type === 'BUY' ? 'profit' : 'loss'}>{o.transaction_type}</td>
              <td className="num">
                {o.filled_quantity}/{o.quantity}
              </td>
              <td className="num">{o.average_price > 0 ? o.average_price.toFixed(2) : '--'}</td>
              <td title={typeof o.status_message === 'string' ? o.status_message : undefined}>{o.status}</td>
              <td>
                {isOpenStatus(o.status) && (
                  <Button
                    size="sm"
                    variant="outline"
                    disabled={cancelling === o.order_id}
                    aria-label={`Cancel order ${o.order_id}`}
                    onClick={() => void cancel(o.order_id)}
                  >
                    Cancel
                  </Button>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
