import { fakeStream } from '@/testing/fake-stream';
import { FOLDING_CASES, handedOver, mixedRun, snapshot, type MarketEvent } from '@/testing/market-events';
import { livePrices } from '@/shared/stores/live-prices';
import { marketData, marketDataStore } from '@/shared/stores/market-data';
import { MARKET_COALESCING } from '@/shared/ws/market-coalescing';
import { subscribeStreams } from '@/shared/stream/stream-events';
import type { FrameScheduler } from '@/shared/stream/tick-batch';

// The market socket's worker folds events the page wants only the latest of; the page must end
// showing exactly what it would have made of every event.

const noFrames: FrameScheduler = { request: () => 0, cancel: () => {} };

/** What the page's stores show after `events`, each given to the page's listeners as it came. */
function shown(events: readonly MarketEvent[]) {
  marketData.reset();
  livePrices.clear();
  const m = fakeStream();
  const stop = subscribeStreams(m.subscribe, fakeStream().subscribe, { onMasterGeneration: () => {}, onMarketSocketUp: () => {} }, noFrames);
  m.emit(...snapshot(100));
  for (const [event, data] of events) m.emit(event, data);
  m.emit('ws_status', { connected: true, status: 'Connected' }); // applies the batched ticks first
  stop();
  const { chains, spots } = marketDataStore.getState();
  return { chains, spots, prices: [7, 8].map((id) => livePrices.getPrice(id)) };
}

describe('ticks folded by the market socket worker', () => {
  it.each([...FOLDING_CASES.map(([name, events]) => [name, events] as const), ['a long mixed run', mixedRun()] as const])(
    'leave the page showing what every event would: %s',
    (_, events) => {
      const folded = handedOver(MARKET_COALESCING, events);
      expect(shown(folded)).toEqual(shown(events));
    },
  );

  it('are fewer than the events over a long run', () => {
    const events = mixedRun();
    expect(handedOver(MARKET_COALESCING, events).length).toBeLessThan(events.length * 0.8);
  });
});
