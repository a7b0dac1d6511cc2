import { HandoverQueue, type Coalescing } from '@/shared/ws/handover-queue';

// Market-stream events as the back end sends them, for the tests of what the socket's worker
// folds together before the page sees them.

export type MarketEvent = [string, unknown];

export const GREEKS = { delta: 0.6, iv: 0.2 };

const leg = (strike: number, option_type: string, fields: object) => ({ index: 'NIFTY', expiry: '2025-03-06', strike, option_type, ...fields });

export const delta = (strike: number, type: string, price: number, extra: object = {}): MarketEvent => [
  'option_chain_delta',
  leg(strike, type, { price, ...extra }),
];
export const oi = (strike: number, type: string, open_interest: number): MarketEvent => ['oi_update', leg(strike, type, { open_interest })];
export const tick = (id: number, price: number): MarketEvent => ['market_data', { instrument_id: id, price }];
export const spot = (index: string, value: number): MarketEvent => ['spot_update', { index, spot: value }];
export const snapshot = (ce: number): MarketEvent => [
  'option_chain_snapshot',
  { index: 'NIFTY', expiry: '2025-03-06', rows: [22000, 22050].map((strike) => ({ strike, ce_price: ce, pe_price: 50 })), atm_strike: 22000 },
];

/** What the page is handed of `events` arriving within one handover. */
export function handedOver(rules: Coalescing, events: readonly MarketEvent[]): MarketEvent[] {
  const queue = new HandoverQueue(rules);
  for (const [event, data] of events) queue.push(event, data);
  const waiting = queue.length;
  const flat = queue.take();
  const out: MarketEvent[] = [];
  for (let i = 0; i < flat.length; i += 2) out.push([flat[i] as string, flat[i + 1]]);
  if (out.length !== waiting || queue.length !== 0) throw new Error(`the queue counted ${waiting} events and handed over ${out.length}`);
  return out;
}

// Each case: what arrives within one handover, and what the page is handed with the market
// stream's folding.
export const FOLDING_CASES: [string, MarketEvent[], MarketEvent[]][] = [
  [
    'the same leg twice keeps the newest, at its own place, with the fields only the older carried',
    [delta(22000, 'CE', 101, { greeks: GREEKS }), tick(7, 5), delta(22000, 'CE', 102)],
    [tick(7, 5), delta(22000, 'CE', 102, { greeks: GREEKS })],
  ],
  ['different legs keep both, in order', [delta(22050, 'PE', 61), delta(22000, 'CE', 101)], [delta(22050, 'PE', 61), delta(22000, 'CE', 101)]],
  ["a leg's price and its open interest are kept apart", [delta(22000, 'CE', 101), oi(22000, 'CE', 900)], [delta(22000, 'CE', 101), oi(22000, 'CE', 900)]],
  [
    'an event the page does not batch keeps the ticks on either side of it, in order',
    [delta(22000, 'CE', 90, { greeks: GREEKS }), snapshot(120), delta(22000, 'CE', 125), delta(22000, 'CE', 126)],
    [delta(22000, 'CE', 90, { greeks: GREEKS }), snapshot(120), delta(22000, 'CE', 126)],
  ],
  ['every market_data is kept, for the tick charts', [tick(7, 10), tick(7, 11), tick(7, 12)], [tick(7, 10), tick(7, 11), tick(7, 12)]],
  ['each index keeps its latest spot', [spot('NIFTY', 1), spot('BANKNIFTY', 2), spot('NIFTY', 3)], [spot('BANKNIFTY', 2), spot('NIFTY', 3)]],
];

/** A long run of ticks over a few legs, with open interest, spots and a snapshot among them. */
export function mixedRun(): MarketEvent[] {
  const events: MarketEvent[] = [];
  for (let i = 0; i < 60; i++) {
    const strike = i % 3 === 0 ? 22050 : 22000;
    events.push(tick(7 + (i % 2), 100 + i), delta(strike, i % 2 ? 'PE' : 'CE', 100 + i, i % 5 === 0 ? { greeks: { delta: i } } : {}));
    if (i % 4 === 0) events.push(oi(strike, 'CE', i));
    if (i % 7 === 0) events.push(spot('NIFTY', 24000 + i));
    if (i === 31) events.push(snapshot(50));
  }
  return events;
}
