import { isRecord } from '@/shared/lib/storage';
import type { PositionRow } from '@/shared/stores/orders';
import type { PriceActionRule, PriceCheckRule } from '@/automation-rules/rules';

// What the price rules read of the broker positions: the account's short option positions and
// the one per underlying and option type that the rule follows.

export type Leg = 'CE' | 'PE';

export interface ShortOption {
  row: PositionRow;
  id: number;
  underlying: string;
  optionType: Leg;
  strike: unknown;
  expiry: unknown;
  symbol: string;
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v)) ? Number(v) : 0);

/** The short CE and PE positions of `account` (rows of another account are skipped). */
export function shortOptions(rows: readonly PositionRow[], account: string): ShortOption[] {
  const out: ShortOption[] = [];
  for (const row of rows) {
    if (typeof row.account_id === 'string' && row.account_id !== '' && account !== '' && row.account_id !== account) continue;
    if (num(row.net_qty) >= 0) continue;
    const inst = isRecord(row.instrument) ? row.instrument : {};
    const optionType = inst.optionType;
    if (optionType !== 'CE' && optionType !== 'PE') continue;
    const id = num(row.exchange_instrument_id);
    if (!Number.isSafeInteger(id) || id <= 0) continue;
    out.push({
      row,
      id,
      underlying: typeof inst.underlying === 'string' ? inst.underlying.toUpperCase() : '',
      optionType,
      strike: inst.strike,
      expiry: inst.expiry,
      symbol: typeof row.trading_symbol === 'string' ? row.trading_symbol : '',
    });
  }
  return out;
}

export type PriceOf = (id: number) => number | undefined;

/** Per underlying, the CE and the PE with the highest last price (a later one wins only when strictly higher). */
export function highestLegs(shorts: readonly ShortOption[], priceOf: PriceOf): Map<string, Partial<Record<Leg, ShortOption>>> {
  const out = new Map<string, Partial<Record<Leg, ShortOption>>>();
  for (const s of shorts) {
    const legs = out.get(s.underlying) ?? {};
    const best = legs[s.optionType];
    if (!best || (priceOf(s.id) ?? -Infinity) > (priceOf(best.id) ?? -Infinity)) legs[s.optionType] = s;
    out.set(s.underlying, legs);
  }
  return out;
}

const prefix = (leg: Leg) => (leg === 'CE' ? 'ce' : 'pe');

/**
 * The rule with the chosen positions' instruments; the same object when nothing changed. A
 * price-check rule that re-arms in "percentage" mode takes, for a leg whose instrument changed,
 * the new option's price plus the percentage as its trigger and is switched on.
 */
export function withInstruments<R extends PriceCheckRule | PriceActionRule>(
  rule: R,
  legs: Partial<Record<Leg, ShortOption>> | undefined,
  priceOf: PriceOf,
  percentageRearm: boolean,
): R {
  let next = rule;
  for (const leg of ['CE', 'PE'] as const) {
    const pos = legs?.[leg];
    if (!pos) continue;
    const p = prefix(leg);
    const changed =
      num(rule[`${p}InstrumentId`]) !== pos.id || rule[`${p}Strike`] !== pos.strike || rule[`${p}Expiry`] !== pos.expiry;
    if (!changed) continue;
    const patch: Record<string, unknown> = {
      [`${p}InstrumentId`]: pos.id,
      [`${p}Strike`]: pos.strike,
      [`${p}TradingSymbol`]: pos.symbol,
      [`${p}Expiry`]: pos.expiry,
    };
    const hadInstrument = rule[`${p}InstrumentId`] !== undefined && rule[`${p}InstrumentId`] !== null;
    if (percentageRearm && hadInstrument) {
      const current = num(rule[`${p}TriggerValue`]);
      const trigger = current > 0 ? current : num(rule[`last${leg === 'CE' ? 'Ce' : 'Pe'}TriggerValue`]);
      const price = priceOf(pos.id) ?? 0;
      if (trigger > 0 && price > 0) {
        const pct = num(rule.autoEnabledPercentage);
        patch[`${p}TriggerValue`] = Math.round((price + (price * pct) / 100) * 100) / 100;
        patch.enabled = true;
      }
    }
    next = { ...next, ...patch };
  }
  return next;
}
