import { positionEntryPrice } from '@/shared/stores/orders';

it.each([
  ['flat', { net_qty: 0, entry_price: 10 }, 0],
  ['entry price', { net_qty: -75, entry_price: 12, bep: 11, sell_avg: 10 }, 12],
  ['break-even when no entry price', { net_qty: -75, entry_price: 0, bep: 11, sell_avg: 10 }, 11],
  ['sell average for a short', { net_qty: -75, sell_avg: 10, buy_avg: 9 }, 10],
  ['buy average for a long', { net_qty: 75, sell_avg: 10, buy_avg: 9 }, 9],
])('entry price: %s', (_name, row, expected) => {
  expect(positionEntryPrice(row)).toBe(expected);
});
