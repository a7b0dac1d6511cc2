import { invoke } from '@/shared/bridge/bridge';
import { parseAutomationView, type AutomationView } from '@/shared/desktop/automation-view';

// Exports: `automationGet`.

/** `automation_get`: the automation view of the loaded account. */
export async function automationGet(): Promise<AutomationView> {
  return parseAutomationView(await invoke<unknown>('automation_get'));
}
