import { automationArm } from '@/shared/desktop/automation-arm';
import { automationClearUnknown } from '@/shared/desktop/automation-clear-unknown';
import { automationDiscardContinuation } from '@/shared/desktop/automation-discard-continuation';
import { automationGet } from '@/shared/desktop/automation-get';
import { automationSave } from '@/shared/desktop/automation-save';
import type { AutomationView } from '@/shared/desktop/automation-view';
import { installFakeBridge } from '@/testing/fake-bridge';
import { makeView } from '@/testing/automation-view';

describe('automation commands', () => {
  it.each<[string, () => Promise<AutomationView>, Record<string, unknown> | undefined]>([
    ['automation_get', () => automationGet(), undefined],
    ['automation_save', () => automationSave('AB1234', { rowPatch: { rowSls: { k: 90 } } }), {
      account: 'AB1234',
      patch: { rowPatch: { rowSls: { k: 90 } } },
    }],
    ['automation_arm', () => automationArm('AB1234', true), { account: 'AB1234', armed: true }],
    ['automation_discard_continuation', () => automationDiscardContinuation('AB1234'), { account: 'AB1234' }],
    ['automation_clear_unknown', () => automationClearUnknown('AB1234', ['O1', 'O2']), {
      account: 'AB1234',
      reviewedIds: ['O1', 'O2'],
    }],
  ])('%s sends its arguments and answers the checked view', async (cmd, run, args) => {
    const view = makeView({ armed: true, reason: 'Waiting for prices' });
    const bridge = installFakeBridge({ [cmd]: () => view });
    await expect(run()).resolves.toEqual(view);
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it.each([
    ['not an object', 'ok'],
    ['armed as text', { ...makeView(), armed: 'yes' }],
    ['no settings', { ...makeView(), settings: undefined }],
    ['a row map that is not an object', makeView({ settings: { rows: { ...makeView().settings.rows, rowSls: [] as never } } })],
  ])('a malformed view (%s) fails the call', async (_name, reply) => {
    installFakeBridge({ automation_get: () => reply });
    await expect(automationGet()).rejects.toThrow("The local API's automation view reply was malformed.");
  });

  it("passes the engine's refusal text through", async () => {
    installFakeBridge({
      automation_arm: () => {
        throw new Error('Wait for broker positions and orders to finish reconciling');
      },
    });
    await expect(automationArm('AB1234', true)).rejects.toThrow(
      'Wait for broker positions and orders to finish reconciling',
    );
  });

  it('keeps members of the view it does not know', async () => {
    installFakeBridge({ automation_get: () => ({ ...makeView(), settings: { ...makeView().settings, extra: 1 } }) });
    expect((await automationGet()).settings).toMatchObject({ extra: 1 });
  });
});
