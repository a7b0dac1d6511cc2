import { act, waitFor } from '@testing-library/react';
import { notificationHistory } from '@/shared/notifications/history';
import { useSettings } from '@/shared/settings/settings-provider';
import { executionPreferences } from '@/shared/settings/execution-preferences';
import { automation } from '@/shared/stores/automation';
import { makeView } from '@/testing/automation-view';
import { useExecutionSync } from '@/automation-engine/automation-bridge';
import { errorsShown, fakeEngine, resetPage } from '@/automation-engine/testing/engine';
import { captured, renderWithAccount } from '@/automation-engine/testing/with-account';

function Sync() {
  useExecutionSync(useSettings().settings);
  return null;
}

const saves = (engine: ReturnType<typeof fakeEngine>) => engine.bridge.calls.filter((c) => c.cmd === 'automation_save');

async function polls(n: number) {
  for (let i = 0; i < n; i += 1) await act(() => automation.read());
}

beforeEach(() => resetPage());

describe('execution preferences', () => {
  it('an unchanged page sends none; a change sends exactly one save over ten polls', async () => {
    const engine = fakeEngine(makeView());
    await renderWithAccount(<Sync />);
    // The engine holds the page's preferences, with members in another order and an undefined one.
    const held = executionPreferences(captured.settings!.settings);
    engine.view = makeView({
      settings: { execution: { extra: undefined, ...Object.fromEntries(Object.entries(held).reverse()) } },
    });
    await polls(10);
    expect(saves(engine)).toEqual([]);

    act(() => captured.settings!.updateSettings({ triggerTicks: 3 }));
    await polls(10);
    expect(saves(engine)).toHaveLength(1);
    expect(saves(engine)[0]?.args).toEqual({
      account: 'AB1234',
      patch: { execution: { ...held, triggerTicks: 3 } },
    });
    expect(Object.keys((saves(engine)[0]?.args?.patch as { execution: object }).execution)).toEqual([
      'triggerTicks',
      'freezeLimitEnabled',
      'freezeLimits',
      'orderDefaults',
      'marketProtection',
      'cancelAllOrdersBeforeExit',
      'trailingSL',
    ]);
  });

  it('sends nothing for the view of another account', async () => {
    const engine = fakeEngine(makeView({ account: 'XY9999' }));
    await renderWithAccount(<Sync />);
    await polls(3);
    expect(saves(engine)).toEqual([]);
  });

  it('while refused, sends again with every answer and shows the refusal as one notification', async () => {
    const engine = fakeEngine(makeView());
    engine.refuse = 'Invalid rule settings';
    await renderWithAccount(<Sync />);
    await polls(1);
    await waitFor(() => expect(saves(engine)).toHaveLength(1));
    await polls(1);
    await waitFor(() => expect(saves(engine)).toHaveLength(2));
    await polls(1);
    await waitFor(() => expect(saves(engine)).toHaveLength(3));
    expect(errorsShown()).toEqual(['Invalid rule settings']);
    expect(notificationHistory.page(10).filter((r) => r.type === 'error')).toHaveLength(1);
    engine.refuse = null;
    await polls(1);
    await waitFor(() => expect(saves(engine)).toHaveLength(4));
    await polls(3);
    expect(saves(engine)).toHaveLength(4);
  });
});
