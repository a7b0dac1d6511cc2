import { invoke } from '@/shared/bridge/bridge';
import { parseAutomationView, type AutomationView } from '@/shared/desktop/automation-view';

// Exports: `automationArm`.

/** `automation_arm`: arms (true) or disarms (false) the account's saved rules; the view, or the refusal. */
export async function automationArm(account: string, armed: boolean): Promise<AutomationView> {
  return parseAutomationView(await invoke<unknown>('automation_arm', { account, armed }));
}
