import { FOLDING_CASES, GREEKS, delta, handedOver, mixedRun, type MarketEvent } from '@/testing/market-events';
import { HandoverQueue, KEEP_EVERY_EVENT } from '@/shared/ws/handover-queue';
import { MARKET_COALESCING } from '@/shared/ws/market-coalescing';

describe('the events of one handover', () => {
  it.each(FOLDING_CASES)('%s', (_, events, handed) => {
    expect(handedOver(MARKET_COALESCING, events)).toEqual(handed);
  });

  it.each([
    ['chain updates the page would not read', [['option_chain_delta', 'odd'], ['option_chain_delta', 'odd']]],
    ['spots without an index', [['spot_update', { spot: 1 }], ['spot_update', { spot: 2 }]]],
  ] as [string, MarketEvent[]][])('keep %s as they came', (_, events) => {
    expect(handedOver(MARKET_COALESCING, events)).toEqual(events);
  });

  it('are all kept, in order, without folding rules', () => {
    const events = mixedRun();
    expect(handedOver(KEEP_EVERY_EVENT, events)).toEqual(events);
  });

  it('are forgotten once cleared: a later update is not folded into one cleared before it', () => {
    const queue = new HandoverQueue(MARKET_COALESCING);
    queue.push(...delta(22000, 'CE', 101, { greeks: GREEKS }));
    queue.clear();
    queue.push(...delta(22000, 'CE', 102));
    expect(queue.take()).toEqual(delta(22000, 'CE', 102));
  });
});
