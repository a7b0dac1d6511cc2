// @vitest-environment node
import type { SelectReply } from '@/shared/api/post-option-chain-select';
import { OptionChainChooser } from '@/app/terminal/option-chain-chooser';
import { deferred, type Deferred } from '@/testing/deferred';

function setup() {
  const pending: { underlying: string; d: Deferred<SelectReply> }[] = [];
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
    },
  );
  return { chooser, pending, events };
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
