import { invoke } from '@/shared/bridge/bridge';
import { createStore, useStore } from '@/shared/lib/store';

// The automation view the panel follows and the one call it saves through.

export interface AutomationViewLike {
  account: string | null;
  settings?: { rules?: unknown } | null;
  reason?: string;
  armed?: boolean;
  straddleActive?: string[];
  straddleCounts?: Record<string, number>;
}

const viewStore = createStore<AutomationViewLike | null>(() => null);

export const automationLink = {
  getView: () => viewStore.getState(),
  subscribe: (cb: () => void) => viewStore.subscribe(cb),
  setView: (view: AutomationViewLike | null) => viewStore.setState(view, true),
  async save(account: string, rules: unknown): Promise<void> {
    const view = await invoke<AutomationViewLike>('automation_save', { account, patch: { rules } });
    viewStore.setState(view, true);
  },
};

export function useAutomationView<T>(selector: (v: AutomationViewLike | null) => T): T {
  return useStore(viewStore, selector);
}
