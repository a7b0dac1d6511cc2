import { isRecord } from '@/shared/lib/storage';

// The checks of every reply the market and trading screens read: each reply is read here into
// the record the screen uses, and a reply of any other shape is refused with one sentence
// naming it, so a screen shows that sentence instead of drawing nonsense.

export class MalformedReply extends Error {
  constructor(what: string) {
    super(`The ${what} reply could not be read; the previous data is kept.`);
    this.name = 'MalformedReply';
  }
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** A number, or a numeric text (the front door writes the margin figures as texts). */
function amount(v: unknown): number | null {
  if (finite(v)) return v;
  if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) return Number(v);
  return null;
}

const optText = (v: unknown): string | null => (typeof v === 'string' ? v : null);

export interface MarginRecord {
  EntityId: string;
  NotionalCash: number | null;
  CollateralValue: number | null;
  UnrealizedMtomPrsnt: number | null;
  RealizedMtomPrsnt: number | null;
}

export interface Balance {
  total: number;
  available: number;
  utilized: number;
  raw: MarginRecord;
}

/** GET /api/trading/balance as the front door shapes it: the margin figures under `data`. */
export function readBalance(body: unknown): Balance {
  if (!isRecord(body) || body.success !== true || !isRecord(body.data)) throw new MalformedReply('balance');
  const d = body.data;
  const net = amount(d.Net);
  const used = amount(d.MarginUsed);
  if (net === null || used === null) throw new MalformedReply('balance');
  return {
    total: net,
    utilized: used,
    available: net - used,
    raw: {
      EntityId: optText(d.EntityId) ?? '',
      NotionalCash: amount(d.NotionalCash),
      CollateralValue: amount(d.CollateralValue),
      UnrealizedMtomPrsnt: amount(d.UnrealizedMtomPrsnt),
      RealizedMtomPrsnt: amount(d.RealizedMtomPrsnt),
    },
  };
}

export interface SliceResult {
  source_index: number;
  slice_index: number;
  quantity: number;
  success: boolean;
  state: string;
  order_id: string | null;
  warning: string | null;
  error: string | null;
}

export interface BatchResult {
  success: boolean;
  total: number;
  succeeded: number;
  failed: number;
  results: SliceResult[];
  message: string;
  error: string | null;
}

function readSlice(v: unknown): SliceResult | null {
  if (!isRecord(v) || !finite(v.source_index) || typeof v.success !== 'boolean') return null;
  // A refused slice may come with its reason and no state (Kotak's refusals before sending); its
  // fate is then taken as unknown, so the ticket never offers to send it again, and its reason
  // is shown. Every other slice must name its state.
  const explainedRefusal = v.success === false && typeof v.error === 'string' && v.error !== '' && v.state === undefined;
  if (typeof v.state !== 'string' && !explainedRefusal) return null;
  const state = typeof v.state === 'string' ? v.state : 'unknown';
  return {
    source_index: v.source_index,
    slice_index: finite(v.slice_index) ? v.slice_index : 0,
    quantity: finite(v.quantity) ? v.quantity : 0,
    success: v.success,
    state,
    order_id: optText(v.order_id),
    warning: optText(v.warning),
    error: optText(v.error),
  };
}

/** POST /api/trading/orders: {success, data {total, succeeded, failed, results}, message, error}. */
export function readBatchResult(body: unknown): BatchResult {
  // A refusal of the whole batch that the back end explained is reported with its own text.
  if (isRecord(body) && body.success === false && body.data === undefined && typeof body.error === 'string' && body.error) {
    throw new Error(body.error);
  }
  if (!isRecord(body) || typeof body.success !== 'boolean' || !isRecord(body.data)) {
    throw new MalformedReply('order placement');
  }
  const d = body.data;
  if (!finite(d.total) || !finite(d.succeeded) || !finite(d.failed) || !Array.isArray(d.results)) {
    throw new MalformedReply('order placement');
  }
  const results = d.results.map(readSlice);
  if (results.some((r) => r === null)) throw new MalformedReply('order placement');
  return {
    success: body.success,
    total: d.total,
    succeeded: d.succeeded,
    failed: d.failed,
    results: results as SliceResult[],
    message: optText(body.message) ?? '',
    error: optText(body.error),
  };
}

/** A mutation without data of its own (cancellations): `success` must be there. */
export function readAcknowledgement(body: unknown, what: string): { success: boolean; error: string | null } {
  if (!isRecord(body) || typeof body.success !== 'boolean') throw new MalformedReply(what);
  return { success: body.success, error: optText(body.error) };
}

export interface PayoffPoint {
  price: number;
  pnl: number;
}

export interface Payoff {
  underlying: string;
  expiry: string;
  spot: number | null;
  expiryPayoff: PayoffPoint[];
  todayPayoff: PayoffPoint[];
  legs: number;
  bookedPnl: number | null;
  warnings: string[];
}

function readPoints(v: unknown): PayoffPoint[] | null {
  if (!Array.isArray(v)) return null;
  const out: PayoffPoint[] = [];
  for (const p of v) {
    if (!isRecord(p) || !finite(p.price)) return null;
    // A point the model could not value is written as null; it is left out of the curve.
    if (finite(p.pnl)) out.push({ price: p.price, pnl: p.pnl });
    else if (p.pnl !== null) return null;
  }
  return out;
}

/** GET /api/trading/payoff: the expiry and today curves, price ascending. */
export function readPayoff(body: unknown): Payoff {
  if (!isRecord(body) || body.success !== true) throw new MalformedReply('payoff');
  const expiryPayoff = readPoints(body.expiry_payoff);
  const todayPayoff = readPoints(body.today_payoff ?? []);
  if (!expiryPayoff || !todayPayoff || !Array.isArray(body.legs)) throw new MalformedReply('payoff');
  const warnings = Array.isArray(body.warnings) ? body.warnings.filter((w): w is string => typeof w === 'string') : [];
  return {
    underlying: optText(body.underlying) ?? '',
    expiry: optText(body.expiry) ?? '',
    spot: finite(body.spot) ? body.spot : null,
    expiryPayoff: [...expiryPayoff].sort((a, b) => a.price - b.price),
    todayPayoff: [...todayPayoff].sort((a, b) => a.price - b.price),
    legs: body.legs.length,
    bookedPnl: finite(body.booked_pnl) ? body.booked_pnl : null,
    warnings,
  };
}
