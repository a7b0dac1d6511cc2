import type { AutomationView } from '@/shared/desktop/automation-view';

// A small automation view as the engine answers it, for tests: an idle, ready, disarmed engine of
// account AB1234 with nothing saved. `over` replaces top-level members; `settings` members merge.

export function makeView(
  over: Partial<Omit<AutomationView, 'settings'>> & { settings?: Partial<AutomationView['settings']> } = {},
): AutomationView {
  const emptyRows = () => ({
    rowSls: {},
    rowTargets: {},
    rowSlExitFractions: {},
    rowTargetExitFractions: {},
    rowTrailingConfigs: {},
  });
  const { settings, ...rest } = over;
  return {
    account: 'AB1234',
    settings: { rows: emptyRows(), global: null, rules: null, execution: null, ...settings },
    savedRows: emptyRows(),
    armed: false,
    busyTokens: [],
    ready: true,
    reason: '',
    pendingUnknown: false,
    straddleCounts: {},
    straddleActive: [],
    continuationReady: false,
    ...rest,
  };
}
