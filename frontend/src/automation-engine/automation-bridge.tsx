import { useEffect, useRef, useState } from 'react';
import { isDesktop } from '@/shared/bridge/bridge';
import { canonicalJson } from '@/shared/lib/canonical-json';
import { notify } from '@/shared/notifications/notify';
import { useSettings } from '@/shared/settings/settings-provider';
import { executionPreferences } from '@/shared/settings/execution-preferences';
import type { TradingSettings } from '@/shared/settings/trading-settings';
import { automation, automationStore, isSnapshotFor, startAutomationPolling, useAutomation } from '@/shared/stores/automation';

// The page's link to the automation engine, started by the terminal: polls the automation view
// inside the desktop program and keeps the engine's execution preferences in step with the
// trading settings. Outside the desktop program it calls nothing.

/** Polls while mounted; sends the execution preferences whenever the engine holds others. */
export function AutomationBridge() {
  const { settings } = useSettings();
  const desktop = isDesktop();
  useEffect(() => (desktop ? startAutomationPolling() : undefined), [desktop]);
  useExecutionSync(settings);
  return null;
}

/**
 * Sends the execution preferences of `settings` whenever the signed-in account's view holds
 * others. A refusal is shown under one notification, and the save goes again with each answer
 * until the engine takes it.
 */
export function useExecutionSync(settings: TradingSettings): void {
  const userId = settings.userId;
  const desktop = isDesktop();
  const snapshot = useAutomation((s) => s.snapshot);
  const [refused, setRefused] = useState(false);
  // While the engine refuses the preferences, every answer is a reason to send them again.
  const answers = useAutomation((s) => (refused ? s.answers : 0));
  const saving = useRef(false);
  const refusedAt = useRef(-1);
  const noticeId = useRef<number | undefined>(undefined);

  useEffect(() => {
    if (!desktop || saving.current || !isSnapshotFor(snapshot, userId)) return;
    const preferences = executionPreferences(settings);
    if (canonicalJson(snapshot.settings.execution) === canonicalJson(preferences)) return;
    // After a refusal, only a later answer sends again.
    if (refusedAt.current >= 0 && answers <= refusedAt.current) return;
    saving.current = true;
    automation
      .save(userId, { execution: preferences })
      .then(() => {
        refusedAt.current = -1;
        setRefused(false);
      })
      .catch((err: unknown) => {
        refusedAt.current = automationStore.getState().answers;
        setRefused(true);
        const text = err instanceof Error && err.message ? err.message : 'Unable to save the execution preferences';
        // One toast for the refusal however often it repeats.
        noticeId.current = notify(text, 'error', noticeId.current === undefined ? undefined : { id: noticeId.current });
      })
      .finally(() => {
        saving.current = false;
      });
  }, [desktop, snapshot, userId, settings, answers]);
}
