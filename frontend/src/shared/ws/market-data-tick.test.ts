// @vitest-environment node
import { marketDataToTickSample } from '@/shared/ws/market-data-tick';

const tick = (over: Record<string, unknown> = {}) => ({
  instrument_id: 42,
  tick: { instrument_token: 42, last_price: 101.5, last_quantity: 65, volume: 1000, average_price: 100.2, ...over },
});

it.each([
  [tick(), { exchange_instrument_id: 42, last_traded_price: 101.5, timestamp: 7, last_traded_quantity: 65, total_traded_quantity: 1000, average_traded_price: 100.2 }],
  [tick({ last_quantity: -1, volume: Number.NaN, average_price: '100' }), { exchange_instrument_id: 42, last_traded_price: 101.5, timestamp: 7 }],
  [tick({ last_price: 0 }), null],
  [tick({ last_price: Number.POSITIVE_INFINITY }), null],
  [tick({ instrument_token: 43 }), null],
  [{ ...tick(), instrument_id: 41 }, null],
  [{ instrument_id: 42 }, null],
  ['text', null],
])('%j -> %j', (data, expected) => {
  expect(marketDataToTickSample(data, 42, 7)).toEqual(expected);
});
