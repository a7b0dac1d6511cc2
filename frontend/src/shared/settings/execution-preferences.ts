import type { TradingSettings } from '@/shared/settings/trading-settings';

// The execution preferences the automation engine keeps in its `execution` settings: the part of
// the trading settings that decides how its orders are built and its triggers confirmed.
//
// Exports: `ExecutionPreferences`, `executionPreferences`.

export interface ExecutionPreferences {
  triggerTicks: TradingSettings['triggerTicks'];
  freezeLimitEnabled: TradingSettings['freezeLimitEnabled'];
  freezeLimits: TradingSettings['freezeLimits'];
  orderDefaults: TradingSettings['orderDefaults'];
  marketProtection: TradingSettings['marketProtection'];
  cancelAllOrdersBeforeExit: TradingSettings['cancelAllOrdersBeforeExit'];
  trailingSL: TradingSettings['trailingSL'];
}

/** The preferences taken from the trading settings, members in the order the engine documents. */
export function executionPreferences(settings: TradingSettings): ExecutionPreferences {
  return {
    triggerTicks: settings.triggerTicks,
    freezeLimitEnabled: settings.freezeLimitEnabled,
    freezeLimits: settings.freezeLimits,
    orderDefaults: settings.orderDefaults,
    marketProtection: settings.marketProtection,
    cancelAllOrdersBeforeExit: settings.cancelAllOrdersBeforeExit,
    trailingSL: settings.trailingSL,
  };
}
