import { invoke } from '@/shared/bridge/bridge';
import { parseAutomationView, type AutomationView } from '@/shared/desktop/automation-view';

// Exports: `automationClearUnknown`.

/**
 * `automation_clear_unknown`: releases the order of unknown outcome after the user reviewed the
 * broker's orders. `reviewedIds` are the held order ids the user was shown (empty for brokers
 * without such a hold); the engine refuses when the hold no longer matches them.
 */
export async function automationClearUnknown(
  account: string,
  reviewedIds: readonly string[],
): Promise<AutomationView> {
  return parseAutomationView(
    await invoke<unknown>('automation_clear_unknown', { account, reviewedIds: [...reviewedIds] }),
  );
}
