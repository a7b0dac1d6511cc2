import type { ReactNode } from 'react';
import { formatMoney } from '@/shared/lib/format-india';
import { useLivePrice } from '@/shared/stores/live-prices';
import type { PositionRow } from '@/shared/stores/orders';
import { positionMtm, positionToken } from '@/terminal/trading/position-mtm';

// Cells that follow the live price of their own instrument, so a tick re-renders only them.

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function positionSymbol(row: PositionRow): string {
  const s = row.trading_symbol ?? row.tradingsymbol;
  return typeof s === 'string' ? s : '';
}

export function positionKey(row: PositionRow): string {
  return `${String(row.exchange_segment ?? row.exchange ?? '')}|${positionSymbol(row)}|${String(row.product_type ?? row.product ?? '')}`;
}

export function LtpCell({ row }: { row: PositionRow }) {
  const live = useLivePrice(positionToken(row) ?? 0);
  const price = live ?? num(row.last_price);
  return <td className="num">{price === null ? '--' : price.toFixed(2)}</td>;
}

export function MtmCell({ row }: { row: PositionRow }) {
  const live = useLivePrice(positionToken(row) ?? 0);
  const mtm = positionMtm(row, live);
  return <td className={`num ${mtm !== null && mtm < 0 ? 'loss' : 'profit'}`}>{formatMoney(mtm)}</td>;
}

/** Extra columns a table shows for each position, handed in by the terminal. */
export interface ExtraColumns {
  header: ReactNode;
  cells: (row: PositionRow) => ReactNode;
}
