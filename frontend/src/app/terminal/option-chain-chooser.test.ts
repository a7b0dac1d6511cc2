// @vitest-environment node
import type { SelectReply } from '@/shared/api/post-option-chain-select';
import { OptionChainChooser } from '@/app/terminal/option-chain-chooser';
import { deferred, type Deferred } from '@/testing/deferred';

// The chooser over a select call the test answers; with `heldForSpot`, a spot source the test
// answers too (the selection then waits for a spot when the back end holds it back).
function setup(heldForSpot = false) {
  const pending: { underlying: string; d: Deferred<SelectReply> }[] = [];
  const spots: { underlying: string; d: Deferred<void> }[] = [];
  const events: string[] = [];
  const chooser = new OptionChainChooser(
    (underlying) => {
      const d = deferred<SelectReply>();
      pending.push({ underlying, d });
      return d.promise;
    },
    {
      onSelecting: (b) => events.push(`selecting:${b}`),
      onResult: (r) => events.push(`result:${r.selection.underlying}`),
      onError: (m) => events.push(`error:${m}`),
      ...(heldForSpot
        ? {
            spotArrival: (underlying: string) => {
              const d = deferred<void>();
              spots.push({ underlying, d });
              return d.promise;
            },
          }
        : {}),
    },
  );
  return { chooser, pending, events, spots };
}

const sel = (underlying: string): SelectReply => ({ selection: { underlying, expiry: '2025-03-06' }, expiries: [] });

it('posts two quick selections one after the other, never at once', async () => {
  const { chooser, pending, events } = setup();
  const a = chooser.choose('NIFTY');
  const b = chooser.choose('BANKNIFTY');
  await Promise.resolve();
  expect(pending.map((p) => p.underlying)).toEqual(['NIFTY']);
  pending[0]!.d.resolve(sel('NIFTY'));
  await a;
  await Promise.resolve();
  expect(pending.map((p) => p.underlying)).toEqual(['NIFTY', 'BANKNIFTY']);
  pending[1]!.d.resolve(sel('BANKNIFTY'));
  await b;
  expect(events).toEqual(['selecting:true', 'selecting:true', 'result:NIFTY', 'result:BANKNIFTY', 'selecting:false']);
});

it('drops the results of queued and running calls after cancel', async () => {
  const { chooser, pending, events } = setup();
  const a = chooser.choose('NIFTY');
  const b = chooser.choose('SENSEX');
  await Promise.resolve();
  chooser.cancel();
  pending[0]!.d.resolve(sel('NIFTY'));
  await a;
  await b;
  expect(pending).toHaveLength(1);
  expect(events.filter((e) => !e.startsWith('selecting'))).toEqual([]);
  expect(events.at(-1)).toBe('selecting:false');
});

it.each([
  [{ selection: null, error: 'Expiry not in master' }, 'error:Expiry not in master'],
  [{}, 'error:Selection unavailable'],
])('a reply without a selection fails (%j)', async (reply, expected) => {
  const { chooser, pending, events } = setup();
  const p = chooser.choose('NIFTY');
  await Promise.resolve();
  pending[0]!.d.resolve(reply as SelectReply);
  await p;
  expect(events).toContain(expected);
});

describe('a selection held back until the spot arrives', () => {
  const waiting: SelectReply = { error: 'waiting for NIFTY spot price', retryable: true };

  const held = () => setup(true);
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };

  it('is sent again when the spot arrives, without an error in between', async () => {
    const { chooser, pending, events, spots } = held();
    const p = chooser.choose('NIFTY');
    await settle();
    pending[0]!.d.resolve(waiting);
    await settle();
    expect(spots.map((s) => s.underlying)).toEqual(['NIFTY']);
    expect(pending).toHaveLength(1);
    spots[0]!.d.resolve();
    await settle();
    expect(pending).toHaveLength(2);
    pending[1]!.d.resolve(sel('NIFTY'));
    await p;
    expect(events).toEqual(['selecting:true', 'result:NIFTY', 'selecting:false']);
  });

  it('is sent again after a few seconds when no spot comes', async () => {
    vi.useFakeTimers();
    try {
      const { chooser, pending, events } = held();
      const p = chooser.choose('NIFTY');
      await settle();
      pending[0]!.d.resolve(waiting);
      await settle();
      await vi.advanceTimersByTimeAsync(2900);
      expect(pending).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(100);
      expect(pending).toHaveLength(2);
      pending[1]!.d.resolve(waiting);
      await vi.advanceTimersByTimeAsync(3000);
      expect(pending).toHaveLength(3);
      pending[2]!.d.resolve(sel('NIFTY'));
      await p;
      expect(events).toEqual(['selecting:true', 'result:NIFTY', 'selecting:false']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('gives way to a newer selection', async () => {
    const { chooser, pending, events } = held();
    const a = chooser.choose('NIFTY');
    await settle();
    pending[0]!.d.resolve(waiting);
    await settle();
    const b = chooser.choose('BANKNIFTY');
    await a;
    await settle();
    expect(pending.map((x) => x.underlying)).toEqual(['NIFTY', 'BANKNIFTY']);
    pending[1]!.d.resolve(sel('BANKNIFTY'));
    await b;
    expect(events).toEqual(['selecting:true', 'selecting:true', 'result:BANKNIFTY', 'selecting:false']);
  });
});
