import type { ChainRow } from '@/shared/stream/events';

// Turns a click in the option chain into order legs: one side of one strike, or both sides (a
// straddle), and, with auto hedge on, a bought hedge further out for every sold option.

export type OptionType = 'CE' | 'PE';
export type Side = 'BUY' | 'SELL';

export interface ChainLeg {
  strike: number;
  optionType: OptionType;
  instrumentToken: number;
  side: Side;
}

export interface HedgeRule {
  enabled: boolean;
  /** Strikes between the sold option and its hedge. */
  distance: number;
  strikeStep: number;
}

export const tokenOf = (row: ChainRow, t: OptionType): number | null => {
  const id = row[t === 'CE' ? 'ce_id' : 'pe_id'];
  return typeof id === 'number' && Number.isInteger(id) && id > 0 ? id : null;
};

/** The legs of one click; a leg whose instrument is not in the chain is left out and named. */
export function chainLegs(
  rows: readonly ChainRow[],
  strike: number,
  types: readonly OptionType[],
  side: Side,
  hedge: HedgeRule,
): { legs: ChainLeg[]; missing: string[] } {
  const legs: ChainLeg[] = [];
  const missing: string[] = [];
  const row = rows.find((r) => r.strike === strike);
  for (const t of types) {
    const token = row ? tokenOf(row, t) : null;
    if (token === null) {
      missing.push(`${strike} ${t}`);
      continue;
    }
    legs.push({ strike, optionType: t, instrumentToken: token, side });
    if (side === 'SELL' && hedge.enabled && hedge.distance > 0 && hedge.strikeStep > 0) {
      const offset = hedge.distance * hedge.strikeStep;
      const hedgeStrike = t === 'CE' ? strike + offset : strike - offset;
      const hedgeRow = rows.find((r) => r.strike === hedgeStrike);
      const hedgeToken = hedgeRow ? tokenOf(hedgeRow, t) : null;
      if (hedgeToken === null) missing.push(`${hedgeStrike} ${t} hedge`);
      else legs.push({ strike: hedgeStrike, optionType: t, instrumentToken: hedgeToken, side: 'BUY' });
    }
  }
  return { legs, missing };
}

/** The rows within `range` strikes either side of the ATM strike (all rows without one). */
export function rowsInRange(rows: readonly ChainRow[], atm: number | null, range: number): ChainRow[] {
  if (atm === null || rows.length === 0) return [...rows];
  let at = 0;
  rows.forEach((r, i) => {
    if (Math.abs(r.strike - atm) < Math.abs((rows[at] as ChainRow).strike - atm)) at = i;
  });
  return rows.slice(Math.max(0, at - range), at + range + 1);
}
