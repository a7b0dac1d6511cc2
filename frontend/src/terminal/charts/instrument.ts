// What a chart shows: one instrument as the chart window URL and the open requests carry it, and
// the clock conversion every chart uses.

export type OptionType = 'CE' | 'PE' | 'SPOT';

export interface ChartInstrument {
  instrumentId: number;
  underlying: string;
  optionType: OptionType;
  /** "SPOT" for a spot instrument, else the strike price. */
  strike: number | 'SPOT';
}

/** Indian Standard Time is UTC + 5:30 all year; charts label their axes in it. */
export const IST_OFFSET_SECONDS = 19_800;

/** Seconds the chart library draws for an instant in UTC milliseconds, shifted to read as IST. */
export function chartSeconds(utcMillis: number): number {
  return Math.floor(utcMillis / 1000) + IST_OFFSET_SECONDS;
}

/** The instrument described by loose values (a URL's query, a message), or null when invalid. */
export function parseChartInstrument(raw: {
  instrumentId?: unknown;
  underlying?: unknown;
  optionType?: unknown;
  strike?: unknown;
}): ChartInstrument | null {
  const id = typeof raw.instrumentId === 'string' ? Number(raw.instrumentId) : raw.instrumentId;
  if (typeof id !== 'number' || !Number.isSafeInteger(id) || id <= 0) return null;
  if (typeof raw.underlying !== 'string' || raw.underlying.trim() === '') return null;
  const optionType = raw.optionType;
  if (optionType !== 'CE' && optionType !== 'PE' && optionType !== 'SPOT') return null;
  let strike: number | 'SPOT';
  if (optionType === 'SPOT') {
    if (raw.strike !== 'SPOT') return null;
    strike = 'SPOT';
  } else {
    const s = typeof raw.strike === 'string' && raw.strike.trim() !== '' ? Number(raw.strike) : raw.strike;
    if (typeof s !== 'number' || !Number.isFinite(s) || s <= 0) return null;
    strike = s;
  }
  return { instrumentId: id, underlying: raw.underlying.trim(), optionType, strike };
}

/** "<underlying> SPOT", or "<underlying> <strike> <optionType>". */
export function chartTitle(i: ChartInstrument): string {
  return i.optionType === 'SPOT' ? `${i.underlying} SPOT` : `${i.underlying} ${i.strike} ${i.optionType}`;
}

/** A master row (the option chain's or the chart list's) as a chart instrument, when it is one. */
export function instrumentFromRow(row: Record<string, unknown> | null | undefined): ChartInstrument | null {
  if (!row) return null;
  return parseChartInstrument({
    instrumentId: row.instrumentId ?? row.instrument_token ?? row.instrument_id,
    underlying: row.underlying ?? row.name,
    optionType: row.optionType ?? row.option_type ?? row.instrument_type,
    strike: row.strike,
  });
}
