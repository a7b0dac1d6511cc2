import { z } from 'zod';

// The fields of every event the back ends' two streams carry, one schema per event name. This is
// the one description of them: the page checks each event against it where the JSON is read (the
// market socket's worker, the trading socket), and the back-end contract suite checks what it
// recorded from every back end against the same schemas (testing/contract/check-events.mjs).
// So this file imports nothing but zod.
//
// A schema names the fields the page reads, with their kinds; other fields pass untouched, so a
// back end may carry more than the page shows. A field the page reads that is missing or of
// another kind (a back end that calls `price` `last_price`) fails the event.

const num = z.number();
const numOrNull = z.number().nullable();
const text = z.string();
const optionType = z.enum(['CE', 'PE']);
// An instrument as the back ends name it in a chain: a number, or the broker's token text where
// it is not one.
const instrument = z.union([z.number(), z.string()]).nullable();

export const Greeks = z.looseObject({
  iv: numOrNull.optional(),
  delta: numOrNull.optional(),
  gamma: numOrNull.optional(),
  theta: numOrNull.optional(),
  vega: numOrNull.optional(),
});

/** One strike of an option chain: both sides' instruments and prices, and what a back end adds. */
export const ChainRow = z.looseObject({
  strike: num,
  ce_id: instrument,
  pe_id: instrument,
  ce_price: numOrNull,
  pe_price: numOrNull,
  straddle: numOrNull.optional(),
  ce_oi: numOrNull.optional(),
  pe_oi: numOrNull.optional(),
  ce_greeks: Greeks.nullable().optional(),
  pe_greeks: Greeks.nullable().optional(),
});
export type ChainRow = z.infer<typeof ChainRow>;

const chainLeg = {
  index: text,
  expiry: text,
  strike: num,
  option_type: optionType,
};

const feedStatus = z.looseObject({ connected: z.boolean(), status: text });
const notification = z.looseObject({ message: text, type: text.optional() });
const resync = z.looseObject({ reason: text });
// A back end whose broker session ended says so on both streams.
const sessionStatus = z.looseObject({ logged_in: z.boolean() });
const positionRow = z.looseObject({ tradingsymbol: text.optional() });
const orderRow = z.looseObject({ order_id: z.union([text, num]), status: text.optional() });

export const MarketEvents = {
  market_data: z.looseObject({ instrument_id: num, price: numOrNull }),
  spot_update: z.looseObject({ index: text, spot: numOrNull }),
  option_chain_snapshot: z.looseObject({
    index: text,
    expiry: text,
    rows: z.array(ChainRow),
    atm_strike: numOrNull,
  }),
  option_chain_delta: z.looseObject({ ...chainLeg, price: numOrNull, greeks: Greeks.nullable().optional() }),
  oi_update: z.looseObject({ ...chainLeg, open_interest: numOrNull }),
  atm_strike_update: z.looseObject({ index: text, expiry: text, atm_strike: numOrNull }),
  atm_straddle_update: z.looseObject({ underlying: text, expiry: text, value: num }),
  synthetic_futures_update: z.looseObject({ index: text, expiry: text }),
  cas_indicative_close_update: z.looseObject({}),
  connection_status: feedStatus,
  resync_required: resync,
  master_generation: z.looseObject({ success: z.boolean() }),
  notification,
  session_status: sessionStatus,
  heartbeat: z.looseObject({}),
} as const;

export const TradingEvents = {
  order: orderRow,
  // A whole book (a list, or {positions, revision}) or one changed row.
  position: z.union([z.array(positionRow), z.looseObject({ positions: z.array(positionRow), revision: num.optional() }), positionRow]),
  orders_snapshot: z.union([z.array(orderRow), z.looseObject({ orders: z.array(orderRow) })]),
  sync_status: z.looseObject({ synced: z.boolean(), synchronizing: z.boolean().optional(), error: text.nullable().optional() }),
  snapshot_watermark: z.looseObject({}),
  connection_status: feedStatus,
  resync_required: resync,
  notification,
  session_status: sessionStatus,
  heartbeat: z.looseObject({}),
} as const;

export type MarketEventName = keyof typeof MarketEvents;
export type TradingEventName = keyof typeof TradingEvents;
export type MarketEvent<N extends MarketEventName> = z.infer<(typeof MarketEvents)[N]>;
export type TradingEvent<N extends TradingEventName> = z.infer<(typeof TradingEvents)[N]>;

/** The schemas of one stream by event name. */
export type StreamSchemas = Readonly<Record<string, z.ZodType>>;
