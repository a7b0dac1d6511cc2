import { invoke } from '@/shared/bridge/bridge';
import { parseAutomationView, type AutomationView } from '@/shared/desktop/automation-view';

// Exports: `automationDiscardContinuation`.

/** `automation_discard_continuation`: drops the queued follow-up leg and disarms; the view, or the refusal. */
export async function automationDiscardContinuation(account: string): Promise<AutomationView> {
  return parseAutomationView(await invoke<unknown>('automation_discard_continuation', { account }));
}
