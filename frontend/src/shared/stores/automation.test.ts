import { automation, automationStore, isSnapshotFor, startAutomationPolling } from '@/shared/stores/automation';
import type { AutomationView } from '@/shared/desktop/automation-view';
import { installFakeBridge } from '@/testing/fake-bridge';
import { makeView } from '@/testing/automation-view';
import { deferred } from '@/testing/deferred';


const snapshot = () => automationStore.getState().snapshot;

beforeEach(() => automation.reset());
afterEach(() => vi.useRealTimers());

describe('automation bridge calls', () => {
  it('a poll never overtakes a save; the snapshot is the answer of the last call', async () => {
    const save = deferred<AutomationView>();
    const bridge = installFakeBridge({
      automation_save: () => save.promise,
      automation_get: () => makeView({ reason: 'from the read' }),
    });
    const saving = automation.save('AB1234', { execution: {} });
    const reading = automation.read();
    await Promise.resolve();
    await Promise.resolve();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['automation_save']);
    save.resolve(makeView({ reason: 'from the save' }));
    await saving;
    expect(snapshot()?.reason).toBe('from the save');
    await reading;
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['automation_save', 'automation_get']);
    expect(snapshot()?.reason).toBe('from the read');
  });

  it('a failed call does not stop the queue and leaves the snapshot as it was', async () => {
    const discard = deferred<AutomationView>();
    const bridge = installFakeBridge({
      automation_get: () => makeView({ reason: 'first' }),
      automation_arm: () => {
        throw new Error('Wait for broker positions and orders to finish reconciling');
      },
      automation_discard_continuation: () => discard.promise,
    });
    await automation.read();
    const arming = automation.arm('AB1234', true);
    const discarding = automation.discardContinuation('AB1234');
    await expect(arming).rejects.toThrow('Wait for broker positions and orders to finish reconciling');
    expect(snapshot()?.reason).toBe('first');
    discard.resolve(makeView({ reason: 'after the discard' }));
    await discarding;
    expect(snapshot()?.reason).toBe('after the discard');
    expect(bridge.calls.map((c) => c.cmd)).toEqual([
      'automation_get',
      'automation_arm',
      'automation_discard_continuation',
    ]);
  });

  it('a failed read empties the snapshot', async () => {
    let fail = false;
    installFakeBridge({
      automation_get: () => {
        if (fail) throw new Error('The automation engine is unavailable');
        return makeView();
      },
    });
    await automation.read();
    expect(snapshot()).not.toBeNull();
    fail = true;
    await expect(automation.read()).rejects.toThrow('The automation engine is unavailable');
    expect(snapshot()).toBeNull();
  });

  it.each([
    ['save', () => automation.save('', { execution: {} })],
    ['arm', () => automation.arm('', true)],
    ['clear', () => automation.clearUnknown('', [])],
    ['discard', () => automation.discardContinuation('')],
  ])('%s without a signed-in client id sends nothing', async (_name, run) => {
    const bridge = installFakeBridge({});
    await expect(run()).rejects.toThrow('Wait for the client account to synchronize');
    expect(bridge.calls).toEqual([]);
  });

  it('an answer equal in canonical form keeps the snapshot object', async () => {
    const view = makeView({ settings: { global: { accountSL: 500, accountTarget: 900 } } });
    let next: AutomationView = view;
    installFakeBridge({ automation_get: () => next });
    await automation.read();
    const held = snapshot();
    const seen = vi.fn();
    const unsubscribe = automationStore.subscribe((now, before) => {
      if (now.snapshot !== before.snapshot) seen();
    });
    next = structuredClone(view);
    next.settings.global = { accountTarget: 900, accountSL: 500 };
    await automation.read();
    expect(snapshot()).toBe(held);
    expect(seen).not.toHaveBeenCalled();
    next = makeView({ settings: { global: { accountSL: 400, accountTarget: 900 } } });
    await automation.read();
    expect(snapshot()).not.toBe(held);
    expect(seen).toHaveBeenCalledTimes(1);
    unsubscribe();
  });

  it('tells whose snapshot it is', () => {
    expect(isSnapshotFor(makeView(), 'AB1234')).toBe(true);
    expect(isSnapshotFor(makeView(), 'XY9999')).toBe(false);
    expect(isSnapshotFor(makeView({ account: null }), '')).toBe(false);
    expect(isSnapshotFor(null, 'AB1234')).toBe(false);
  });
});

describe('polling', () => {
  it('reads at start, then 750 ms after the previous read settled, until stopped', async () => {
    vi.useFakeTimers();
    const read = deferred<AutomationView>();
    let answer: () => Promise<AutomationView> | AutomationView = () => read.promise;
    const bridge = installFakeBridge({ automation_get: () => answer() });
    const stop = startAutomationPolling();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.calls).toHaveLength(1);
    // The first read is still out: no second read however long it takes.
    await vi.advanceTimersByTimeAsync(3000);
    expect(bridge.calls).toHaveLength(1);
    read.resolve(makeView());
    answer = () => {
      throw new Error('The automation engine is unavailable');
    };
    await vi.advanceTimersByTimeAsync(749);
    expect(bridge.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.calls).toHaveLength(2);
    expect(snapshot()).toBeNull();
    // A failed read goes on polling.
    answer = () => makeView();
    await vi.advanceTimersByTimeAsync(750);
    expect(bridge.calls).toHaveLength(3);
    expect(snapshot()).not.toBeNull();
    stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.calls).toHaveLength(3);
  });
});
