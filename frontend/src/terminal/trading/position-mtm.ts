import type { PositionRow } from '@/shared/stores/orders';

// Profit and loss of position rows, live: with a fresh last price a row's MTM is its booked cash
// flow plus the open quantity valued at that price (Kite's own formula); without one it is the
// back end's figure.

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function positionToken(row: PositionRow): number | null {
  const id = row.exchange_instrument_id ?? row.instrument_token;
  if (typeof id === 'number' && Number.isInteger(id) && id > 0) return id;
  if (typeof id === 'string' && /^\d+$/.test(id)) return Number(id);
  return null;
}

export function netQuantity(row: PositionRow): number {
  return num(row.net_qty) ?? 0;
}

export function positionMtm(row: PositionRow, livePrice: number | undefined): number | null {
  const buy = num(row.buy_amount);
  const sell = num(row.sell_amount);
  if (livePrice !== undefined && buy !== null && sell !== null) {
    const multiplier = num(row.multiplier) ?? 1;
    return sell - buy + netQuantity(row) * livePrice * multiplier;
  }
  return num(row.mtm);
}

export function totalMtm(rows: readonly PositionRow[], priceOf: (token: number) => number | undefined): number {
  let total = 0;
  for (const row of rows) {
    const token = positionToken(row);
    total += positionMtm(row, token === null ? undefined : priceOf(token)) ?? 0;
  }
  return total;
}
