import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { REFUSED, streamCheck, type Refusal } from '@/shared/stream/boundary';
import { MarketEvents, TradingEvents } from '@/shared/stream/events';

// What the back ends send today, recorded from the page's sockets against each fake broker
// (scripts/record-stream-fixtures.mjs): every event passes its schema, and the same event with one
// field renamed is refused, naming that field.

interface Recorded {
  stream: 'market' | 'trading';
  event: string;
  data: unknown;
}

const recorded = (broker: string): Recorded[] =>
  readFileSync(join(__dirname, 'fixtures', `${broker}.jsonl`), 'utf8')
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l) as Recorded);

const schemasOf = (stream: Recorded['stream']) => (stream === 'market' ? MarketEvents : TradingEvents);

const first = (events: Recorded[], stream: string, event: string) => {
  const e = events.find((r) => r.stream === stream && r.event === event);
  if (!e) throw new Error(`no ${stream} ${event} recorded`);
  return structuredClone(e.data) as Record<string, unknown>;
};

function rename(value: Record<string, unknown>, path: string[], to: string): Record<string, unknown> {
  let at: Record<string, unknown> = value;
  for (const step of path.slice(0, -1)) at = at[step] as Record<string, unknown>;
  const last = path[path.length - 1] as string;
  at[to] = at[last];
  delete at[last];
  return value;
}

describe.each(['zerodha', 'kotak'])('the %s back end', (broker) => {
  const events = recorded(broker);

  it('sends the events the page reads, and each passes its schema', () => {
    const names = new Set(events.map((e) => `${e.stream} ${e.event}`));
    for (const name of ['market market_data', 'market spot_update', 'market option_chain_snapshot', 'market option_chain_delta', 'market oi_update', 'market connection_status', 'trading connection_status', 'trading order', 'trading position']) {
      expect(names).toContain(name);
    }
    const refused: Refusal[] = [];
    const checks = { market: streamCheck(MarketEvents, (r) => refused.push(r)), trading: streamCheck(TradingEvents, (r) => refused.push(r)) };
    for (const e of events) checks[e.stream](e.event, e.data);
    expect(refused).toEqual([]);
  });

  it.each([
    ['market', 'market_data', ['price'], 'last_price', 'price'],
    ['market', 'market_data', ['instrument_id'], 'instrument_token', 'instrument_id'],
    ['market', 'spot_update', ['spot'], 'ltp', 'spot'],
    ['market', 'option_chain_delta', ['option_type'], 'type', 'option_type'],
    ['market', 'oi_update', ['open_interest'], 'oi', 'open_interest'],
    ['market', 'option_chain_snapshot', ['rows', '0', 'ce_price'], 'ce_ltp', 'rows.0.ce_price'],
    ['market', 'option_chain_snapshot', ['rows', '3', 'pe_id'], 'pe_token', 'rows.3.pe_id'],
    ['market', 'connection_status', ['connected'], 'is_connected', 'connected'],
    ['trading', 'order', ['order_id'], 'orderId', 'order_id'],
  ] as const)('refuses %s %s with %j renamed to %s, naming %s', (stream, event, path, to, field) => {
    const data = rename(first(events, stream, event), [...path], to);
    const log = vi.fn();
    const check = streamCheck(schemasOf(stream), log);
    expect(check(event, data)).toBe(REFUSED);
    expect(log).toHaveBeenCalledTimes(1);
    expect(log.mock.calls[0]?.[0]).toMatchObject({ event, field });
  });
});

describe('the check at a stream boundary', () => {
  it('logs the first refusal of each event name once and keeps passing good events', () => {
    const log = vi.fn();
    const check = streamCheck(MarketEvents, log);
    const good = { instrument_id: 5, price: 101.5, tick: { last_price: 101.5 } };
    expect(check('market_data', good)).toEqual(good);
    for (let i = 0; i < 3; i += 1) expect(check('market_data', { instrument_id: 5, ltp: 1 })).toBe(REFUSED);
    expect(check('spot_update', { index: 'NIFTY', spot: '24000' })).toBe(REFUSED);
    expect(check('depth', {})).toBe(REFUSED);
    expect(check('market_data', good)).toEqual(good);
    expect(log.mock.calls.map(([r]) => r)).toEqual([
      { event: 'market_data', field: 'price', reason: expect.any(String) },
      { event: 'spot_update', field: 'spot', reason: expect.any(String) },
      { event: 'depth', field: '(event)', reason: 'has no schema' },
    ]);
  });

  it.each([
    ['market', MarketEvents],
    ['trading', TradingEvents],
  ] as const)('reads the end of a broker session on the %s stream, and refuses a renamed field', (_, schemas) => {
    const log = vi.fn();
    const check = streamCheck(schemas, log);
    expect(check('session_status', { logged_in: false })).toEqual({ logged_in: false });
    expect(check('session_status', { loggedIn: false })).toBe(REFUSED);
    expect(log.mock.calls[0]?.[0]).toMatchObject({ event: 'session_status', field: 'logged_in' });
  });

  it('writes the console line once per event name with the field that failed', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const check = streamCheck(TradingEvents);
    check('order', { status: 'OPEN' });
    check('order', { status: 'OPEN' });
    expect(error).toHaveBeenCalledTimes(1);
    expect(error.mock.calls[0]?.[0]).toMatch(/^\[stream\] Dropped "order" events: field "order_id" /);
    error.mockRestore();
  });
});
