import { useEffect } from 'react';
import { isDesktop } from '@/shared/bridge/bridge';
import { notify } from '@/shared/notifications/notify';
import { checkForUpdate } from '@/desktop-shell/api/updates';
import type { StartupPhase } from '@/desktop-shell/hooks/use-startup-gate';

let checked = false;

/** Test seam: a new page load. */
export function resetStartupUpdateCheckForTests(): void {
  checked = false;
}

/** Once per page load, when the start-up is ready: tells the user about a newer release. */
export function useStartupUpdateCheck(phase: StartupPhase, chartWindow: boolean): void {
  useEffect(() => {
    if (checked || phase !== 'ready' || chartWindow || !isDesktop()) return;
    checked = true;
    checkForUpdate()
      .then((status) => {
        if (status.available && status.version) notify(`Version ${status.version} is available`, 'info');
      })
      .catch((err: unknown) => console.debug('Startup update check failed:', err));
  }, [phase, chartWindow]);
}
