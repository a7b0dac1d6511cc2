import type { PositionRow } from '@/shared/stores/orders';

// The two keys of a position. The page's row key names the row the tables show; the document
// key is the engine's position key, under which the account's document stores its protection.
// The protection editors work on the signed-in account's F&O positions and keep both keys of
// each.

export interface KeyedPosition {
  row: PositionRow;
  rowKey: string;
  documentKey: string;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');

const SEGMENTS: Record<string, string> = {
  NSEFO: 'NFO',
  NSE_FO: 'NFO',
  BSEFO: 'BFO',
  BSE_FO: 'BFO',
  NSECM: 'NSE',
  NSE_CM: 'NSE',
  BSECM: 'BSE',
  BSE_CM: 'BSE',
  MCXFO: 'MCX',
  MCX_FO: 'MCX',
};

/** The segment upper-cased, with the brokers' other spellings of NFO, BFO, NSE, BSE and MCX folded. */
export function normalizeSegment(segment: string): string {
  const upper = segment.toUpperCase();
  return SEGMENTS[upper] ?? upper;
}

const segmentOf = (row: PositionRow) => normalizeSegment(text(row.exchange_segment ?? row.exchange));
const tokenOf = (row: PositionRow) => text(row.exchange_instrument_id ?? row.instrument_token);
const productOf = (row: PositionRow) => text(row.product_type ?? row.product);
const symbolOf = (row: PositionRow) => text(row.trading_symbol ?? row.tradingsymbol);

/** The page's key of a position row: its instance id, else its display key, else its parts. */
export function rowKeyOf(row: PositionRow): string {
  const instance = text(row.instanceId);
  if (instance !== '') return instance;
  const display = text(row.displayKey);
  if (display !== '') return display;
  return [text(row.account_id), tokenOf(row), productOf(row), symbolOf(row)].join('__');
}

/** The engine's key of a position: segment, token, product and symbol joined by colons. */
export function documentKeyOf(row: PositionRow): string {
  return [segmentOf(row), tokenOf(row), productOf(row), symbolOf(row)].join(':');
}

export function isDerivative(row: PositionRow): boolean {
  const s = segmentOf(row);
  return s === 'NFO' || s === 'BFO';
}

/** The account's F&O positions (rows naming no account count as the signed-in one's) with both keys. */
export function accountDerivatives(rows: readonly PositionRow[], accountId: string): KeyedPosition[] {
  const out: KeyedPosition[] = [];
  for (const row of rows) {
    const account = text(row.account_id);
    if (!isDerivative(row) || (account !== '' && account !== accountId)) continue;
    out.push({ row, rowKey: rowKeyOf(row), documentKey: documentKeyOf(row) });
  }
  return out;
}
