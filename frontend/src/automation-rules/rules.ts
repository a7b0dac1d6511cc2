import { isRecord } from '@/shared/lib/storage';

// The four rule lists of the automation document as the rules panel edits them: one rule per
// index and category, created with the defaults below when the saved document lacks it.

export const RULE_INDICES = ['NIFTY', 'SENSEX', 'BANKNIFTY', 'FINNIFTY', 'BANKEX', 'MIDCPNIFTY'] as const;

export const CATEGORIES = ['priceDiffRules', 'priceCheckRules', 'priceActionRules', 'straddleRules'] as const;
export type Category = (typeof CATEGORIES)[number];
export type PriceCategory = Exclude<Category, 'straddleRules'>;

export interface BaseRule {
  uniqueId: string;
  enabled: boolean;
  index: string;
  [key: string]: unknown;
}

export interface PriceDiffRule extends BaseRule {
  triggerValue: number;
  way: string;
  isAutoEnabled: boolean;
  autoUpdateMode: string;
  autoEnabledPercentage: number;
  isExecuting?: boolean;
}

interface Legs {
  ceInstrumentId?: unknown;
  ceTradingSymbol?: unknown;
  ceStrike?: unknown;
  ceExpiry?: unknown;
  peInstrumentId?: unknown;
  peTradingSymbol?: unknown;
  peStrike?: unknown;
  peExpiry?: unknown;
}

export interface PriceCheckRule extends BaseRule, Legs {
  ruleKey: string;
  ceTriggerValue: number | null;
  peTriggerValue: number | null;
  action: string;
  moveAwaySteps: number;
  isAutoEnabled: boolean;
  autoUpdateMode: string;
  autoEnabledPercentage: number;
}

export interface PriceActionRule extends BaseRule, Legs {
  ruleKey: string;
  cePts: number | null;
  pePts: number | null;
  action: string;
  steps: number;
}

export interface StraddleRule extends BaseRule {
  expiry: string;
  strikeMode: string;
  fixedStrike: number | null;
  atmOffset: number;
  side: string;
  comparator: string;
  triggerValue: number;
  quantity: number;
  slPoints: number;
  targetPoints: number;
  counter: number;
  autoHedgeEnabled: boolean;
  autoHedgeDistance: number;
  executedCount: number;
  entryMode?: string;
  sliceQuantity?: number;
  slPrice?: number | null;
  targetPrice?: number | null;
}

export interface RulesForm {
  priceDiffRules: PriceDiffRule[];
  priceCheckRules: PriceCheckRule[];
  priceActionRules: PriceActionRule[];
  straddleRules: StraddleRule[];
}

export type AnyRule = RulesForm[Category][number];

export const emptyForm = (): RulesForm => ({
  priceDiffRules: [],
  priceCheckRules: [],
  priceActionRules: [],
  straddleRules: [],
});

const uuid = () => crypto.randomUUID();

export const defaultPriceDiffRule = (index: string): PriceDiffRule => ({
  uniqueId: uuid(),
  enabled: false,
  index,
  triggerValue: 0,
  way: 'move_away',
  isAutoEnabled: false,
  autoUpdateMode: 'fixed',
  autoEnabledPercentage: 50,
});

export const defaultPriceCheckRule = (index: string): PriceCheckRule => ({
  uniqueId: uuid(),
  enabled: false,
  index,
  ruleKey: index,
  ceTriggerValue: null,
  peTriggerValue: null,
  action: 'move_away',
  moveAwaySteps: 1,
  isAutoEnabled: false,
  autoUpdateMode: 'fixed',
  autoEnabledPercentage: 50,
});

export const defaultPriceActionRule = (index: string): PriceActionRule => ({
  uniqueId: uuid(),
  enabled: false,
  index,
  ruleKey: index,
  cePts: null,
  pePts: null,
  action: 'move',
  steps: 1,
});

export const defaultStraddleRule = (index: string, expiry: string): StraddleRule => ({
  uniqueId: uuid(),
  enabled: false,
  index,
  expiry,
  strikeMode: 'atm_offset',
  fixedStrike: null,
  atmOffset: 0,
  side: 'sell',
  comparator: '>',
  triggerValue: 0,
  quantity: 0,
  slPoints: 0,
  targetPoints: 0,
  counter: 1,
  autoHedgeEnabled: false,
  autoHedgeDistance: 5,
  executedCount: 0,
});

/** The saved rules as lists of rule objects; anything else counts as an empty list. */
export function formFromRules(rules: unknown): RulesForm {
  const r = isRecord(rules) ? rules : {};
  const list = (c: Category) => (Array.isArray(r[c]) ? (r[c] as unknown[]).filter(isRecord) : []);
  return {
    priceDiffRules: list('priceDiffRules') as PriceDiffRule[],
    priceCheckRules: list('priceCheckRules') as PriceCheckRule[],
    priceActionRules: list('priceActionRules') as PriceActionRule[],
    straddleRules: list('straddleRules') as StraddleRule[],
  };
}

function oneRulePerIndex<R extends BaseRule>(
  list: R[],
  make: (index: string) => R,
  keep: (rule: R) => boolean,
  fix: (rule: R) => R,
): R[] {
  const known = new Set<string>(RULE_INDICES);
  const out: R[] = [];
  let changed = false;
  for (const rule of list) {
    if (known.has(rule.index) || keep(rule)) {
      const fixed = fix(rule);
      if (fixed !== rule) changed = true;
      out.push(fixed);
    } else changed = true;
  }
  for (const index of RULE_INDICES) {
    if (!out.some((r) => r.index === index)) {
      out.push(make(index));
      changed = true;
    }
  }
  return changed ? out : list;
}

function withMode<R extends BaseRule>(rule: R): R {
  return rule.autoUpdateMode === undefined || rule.autoUpdateMode === null ? { ...rule, autoUpdateMode: 'fixed' } : rule;
}

/**
 * Brings every category to one rule per index: rules of other indices go (a price-difference
 * rule that is executing stays), missing ones come with the defaults. Unchanged lists and rules
 * keep their identity, so the rows showing them do not draw again.
 */
export function withRows(form: RulesForm, expiry: string): RulesForm {
  const never = () => false;
  const same = <R,>(r: R) => r;
  const next: RulesForm = {
    priceDiffRules: oneRulePerIndex(form.priceDiffRules, defaultPriceDiffRule, (r) => r.isExecuting === true, withMode),
    priceCheckRules: oneRulePerIndex(form.priceCheckRules, defaultPriceCheckRule, never, withMode),
    priceActionRules: oneRulePerIndex(form.priceActionRules, defaultPriceActionRule, never, same),
    straddleRules: oneRulePerIndex(form.straddleRules, (i) => defaultStraddleRule(i, expiry), never, same),
  };
  return CATEGORIES.every((c) => next[c] === form[c]) ? form : next;
}

/** A decimal from typed text (grouping commas allowed); unparsable text gives 0. */
export function parseDecimal(text: string): number {
  const t = text.replace(/,/g, '').trim();
  const n = t === '' ? NaN : Number(t);
  return Number.isFinite(n) ? n : 0;
}

/** A whole number from typed text; unparsable text or 0 gives 1. */
export function parseWhole(text: string): number {
  const n = Math.trunc(parseDecimal(text));
  return n === 0 ? 1 : n;
}

export const isBusyPhase = (phase: unknown) => phase === 'entering' || phase === 'in_position' || phase === 'exiting';

/** A straddle row is busy while its cycle, protection or an order of it is in flight. */
export function isStraddleBusy(rule: StraddleRule): boolean {
  return rule.cycleActive === true || rule.protectionActive === true || rule.isExecuting === true || isBusyPhase(rule.phase);
}

/** The fields a straddle Reset (and Clear All) writes. */
export function straddleResetPatch(now: number): Partial<StraddleRule> {
  return {
    enabled: false,
    isExecuting: false,
    resetArmed: false,
    executedCount: 0,
    capturedStrike: null,
    capturedCeInstrumentId: null,
    capturedPeInstrumentId: null,
    capturedAvgPrice: null,
    capturedQty: null,
    capturedHedgeCeInstrumentId: null,
    capturedHedgePeInstrumentId: null,
    capturedEntryOrderIds: null,
    capturedTriggerValue: null,
    clearedAt: now,
  };
}
