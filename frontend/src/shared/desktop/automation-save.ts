import { invoke } from '@/shared/bridge/bridge';
import { parseAutomationView, type AutomationView } from '@/shared/desktop/automation-view';

// Exports: `automationSave`, `AutomationPatch`.

/**
 * What a save changes: any of `rules`, `execution`, `rowPatch` (document map name -> position key
 * -> value, null clearing it) and `globalPatch` (member -> value).
 */
export type AutomationPatch = Record<string, unknown>;

/** `automation_save`: applies `patch` to the account's stored settings; the view, or the refusal. */
export async function automationSave(account: string, patch: AutomationPatch): Promise<AutomationView> {
  return parseAutomationView(await invoke<unknown>('automation_save', { account, patch }));
}
