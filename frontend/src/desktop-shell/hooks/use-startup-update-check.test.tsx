import { renderHook, waitFor } from '@testing-library/react';
import { notificationHistory } from '@/shared/notifications/history';
import { installFakeBridge } from '@/testing/fake-bridge';
import { resetStartupUpdateCheckForTests, useStartupUpdateCheck } from '@/desktop-shell/hooks/use-startup-update-check';
import type { StartupPhase } from '@/desktop-shell/hooks/use-startup-gate';

const available = () => ({ available: true, currentVersion: '0.1.2', version: '0.2.0', date: null, body: null, target: 'linux-x86_64' });

describe('useStartupUpdateCheck', () => {
  beforeEach(() => resetStartupUpdateCheckForTests());

  it('once the start-up is ready, checks once per page and posts the newer version', async () => {
    const bridge = installFakeBridge({ updates_check: available });
    const { rerender } = renderHook(({ phase }: { phase: StartupPhase }) => useStartupUpdateCheck(phase, false), {
      initialProps: { phase: 'status' as StartupPhase },
    });
    expect(bridge.calls).toHaveLength(0);
    rerender({ phase: 'ready' });
    await waitFor(() => expect(notificationHistory.page(10).map((n) => n.message)).toContain('Version 0.2.0 is available'));
    expect(bridge.calls).toEqual([{ cmd: 'updates_check', args: { targetVersion: null } }]);
    rerender({ phase: 'status' });
    rerender({ phase: 'ready' });
    renderHook(() => useStartupUpdateCheck('ready', false));
    expect(bridge.calls).toHaveLength(1);
  });

  it('never runs in a chart window or a plain browser', () => {
    const bridge = installFakeBridge({ updates_check: available });
    renderHook(() => useStartupUpdateCheck('ready', true));
    expect(bridge.calls).toHaveLength(0);
    delete window.__HALVEX__;
    renderHook(() => useStartupUpdateCheck('ready', false));
  });
});
