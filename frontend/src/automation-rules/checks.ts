import type { PriceActionRule, PriceCheckRule, PriceDiffRule, StraddleRule } from '@/automation-rules/rules';

// What a rule must hold before it may be switched on. Each failing check adds its message to
// the field it concerns, so the form can show it beside that field.

export type FieldErrors = Record<string, string[]>;

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const isSet = (v: unknown) => v !== null && v !== undefined;
const positive = (v: unknown) => (num(v) ?? 0) > 0;
const positiveWhole = (v: unknown) => typeof v === 'number' && Number.isSafeInteger(v) && v > 0;

function collect(checks: [boolean, string, string][]): FieldErrors {
  const out: FieldErrors = {};
  for (const [fails, field, message] of checks) if (fails) (out[field] ??= []).push(message);
  return out;
}

function autoUpdateChecks(rule: PriceDiffRule | PriceCheckRule): [boolean, string, string][] {
  const auto = rule.isAutoEnabled === true;
  const pct = num(rule.autoEnabledPercentage);
  return [
    [auto && rule.autoUpdateMode !== 'fixed' && rule.autoUpdateMode !== 'percentage', 'autoUpdateMode', 'Auto update mode must be selected'],
    [auto && (pct === null || pct < 0 || pct > 100), 'autoEnabledPercentage', 'Percentage must be between 0 and 100'],
  ];
}

export function priceDiffChecks(rule: PriceDiffRule): FieldErrors {
  return collect([
    [!positive(rule.triggerValue), 'triggerValue', 'Threshold must be greater than 0'],
    [rule.way !== 'move_away' && rule.way !== 'move_closer', 'way', 'Way must be selected'],
    ...autoUpdateChecks(rule),
  ]);
}

export function priceCheckChecks(rule: PriceCheckRule): FieldErrors {
  return collect([
    [!positive(rule.ceTriggerValue) && !positive(rule.peTriggerValue), 'ceTriggerValue', 'At least one trigger value must be set'],
    [isSet(rule.ceTriggerValue) && !positive(rule.ceTriggerValue), 'ceTriggerValue', 'CE trigger must be greater than 0'],
    [isSet(rule.peTriggerValue) && !positive(rule.peTriggerValue), 'peTriggerValue', 'PE trigger must be greater than 0'],
    [rule.action !== 'exit' && rule.action !== 'move_away', 'action', 'Action must be selected'],
    [rule.action === 'move_away' && !((num(rule.moveAwaySteps) ?? 0) >= 1), 'moveAwaySteps', 'Steps must be at least 1'],
    ...autoUpdateChecks(rule),
  ]);
}

export function priceActionChecks(rule: PriceActionRule): FieldErrors {
  return collect([
    [!positive(rule.cePts) && !positive(rule.pePts), 'cePts', 'At least one leg must have pts > 0'],
    [isSet(rule.cePts) && !positive(rule.cePts), 'cePts', 'CE pts must be greater than 0'],
    [isSet(rule.pePts) && !positive(rule.pePts), 'pePts', 'PE pts must be greater than 0'],
    [rule.action !== 'move' && rule.action !== 'exit', 'action', 'Action must be selected'],
    [rule.action === 'move' && !((num(rule.steps) ?? 0) >= 1), 'steps', 'Steps must be at least 1'],
  ]);
}

export function straddleChecks(rule: StraddleRule): FieldErrors {
  const counter = num(rule.counter);
  return collect([
    [typeof rule.expiry !== 'string' || rule.expiry === '', 'expiry', 'Expiry is required'],
    [rule.strikeMode === 'fixed' && !positive(rule.fixedStrike), 'fixedStrike', 'Fixed strike must be > 0'],
    [rule.side !== 'buy' && rule.side !== 'sell', 'side', 'Side must be buy or sell'],
    [rule.comparator !== '>' && rule.comparator !== '<', 'comparator', 'Comparator must be > or <'],
    [!positive(rule.triggerValue), 'triggerValue', 'Trigger value must be > 0'],
    [!positiveWhole(rule.quantity), 'quantity', 'Quantity must be > 0'],
    [rule.entryMode === 'conditional_slices' && !positiveWhole(rule.sliceQuantity), 'sliceQuantity', 'Slice quantity must be a positive whole number'],
    [!positive(rule.slPoints), 'slPoints', 'SL must be > 0'],
    [!positive(rule.targetPoints), 'targetPoints', 'Target must be > 0'],
    [counter === null || counter < 1 || counter > 10, 'counter', 'Counter must be 1-10'],
  ]);
}

export const hasErrors = (e: FieldErrors) => Object.keys(e).length > 0;
