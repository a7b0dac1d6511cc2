import { createContext, useContext } from 'react';
import type { RulesFormStore } from '@/automation-rules/rules-form-store';
import type { ShortOption } from '@/automation-rules/positions';

export interface PanelContext {
  rules: RulesFormStore;
  account: string;
  shorts: readonly ShortOption[];
  strikeStep: (index: string) => number;
}

export const RulesPanelContext = createContext<PanelContext | null>(null);

export function usePanel(): PanelContext {
  const ctx = useContext(RulesPanelContext);
  if (!ctx) throw new Error('usePanel must be used within the rules panel');
  return ctx;
}
