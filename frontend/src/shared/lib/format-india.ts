// Dates and times in Indian Standard Time (UTC + 05:30, no daylight saving) whatever the
// computer's zone, and rupee amounts in lakh and crore.

const IST_OFFSET_MS = 19_800_000;
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

export type TimeInput = Date | number | string | null | undefined;

/** The instant of an Indian wall-clock time, or null for a date that does not exist. */
export function istInstant(
  year: number,
  month: number,
  day: number,
  hour = 0,
  minute = 0,
  second = 0,
): Date | null {
  if (hour > 23 || minute > 59 || second > 59) return null;
  const utc = new Date(Date.UTC(year, month - 1, day));
  if (utc.getUTCFullYear() !== year || utc.getUTCMonth() !== month - 1 || utc.getUTCDate() !== day) {
    return null;
  }
  return new Date(Date.UTC(year, month - 1, day, hour, minute, second) - IST_OFFSET_MS);
}

const RE_ISO_DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const RE_DMY = /^(\d{2})[-/:](\d{2})[-/:](\d{4})(?:\s+(\d{2}):(\d{2}):(\d{2}))?$/;
const RE_DMON = /^(\d{2})[- ]?([A-Za-z]{3})[- ]?(\d{4}|\d{2})$/;
const RE_ISO_TIME = /^(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?)(Z|[+-]\d{2}:?\d{2})?$/i;
const RE_EPOCH = /^\d{10,13}$/;

export function parseTime(input: TimeInput): Date | null {
  if (input instanceof Date) return Number.isNaN(input.getTime()) ? null : input;
  if (typeof input === 'number') {
    const d = new Date(input);
    return Number.isFinite(input) && !Number.isNaN(d.getTime()) ? d : null;
  }
  if (typeof input !== 'string') return null;
  const s = input.trim();
  let m = RE_ISO_DATE.exec(s);
  if (m) return istInstant(Number(m[1]), Number(m[2]), Number(m[3]));
  m = RE_DMY.exec(s);
  if (m) {
    return istInstant(
      Number(m[3]),
      Number(m[2]),
      Number(m[1]),
      Number(m[4] ?? 0),
      Number(m[5] ?? 0),
      Number(m[6] ?? 0),
    );
  }
  m = RE_DMON.exec(s);
  if (m) {
    const month = MONTHS.findIndex((n) => n.toLowerCase() === (m as RegExpExecArray)[2]!.toLowerCase());
    if (month < 0) return null;
    const y = m[3]!.length === 2 ? 2000 + Number(m[3]) : Number(m[3]);
    return istInstant(y, month + 1, Number(m[1]));
  }
  m = RE_ISO_TIME.exec(s);
  if (m) {
    const [, date, time, zoneRaw] = m;
    let zone = zoneRaw ?? '+05:30';
    if (/^[+-]\d{4}$/.test(zone)) zone = `${zone.slice(0, 3)}:${zone.slice(3)}`;
    if (zone.toLowerCase() === 'z') zone = 'Z';
    const [y, mo, d] = date!.split('-').map(Number) as [number, number, number];
    const [hh, mm] = time!.split(':').map(Number) as [number, number];
    // Reject impossible calendar fields before handing the text to Date.
    if (!istInstant(y, mo, d, hh, mm)) return null;
    const parsed = new Date(`${date}T${time}${zone}`);
    return Number.isNaN(parsed.getTime()) ? null : parsed;
  }
  if (RE_EPOCH.test(s)) {
    const n = Number(s);
    return new Date(s.length === 10 ? n * 1000 : n);
  }
  return null;
}

interface IstFields {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
  ms: number;
}

function istFields(d: Date): IstFields {
  const x = new Date(d.getTime() + IST_OFFSET_MS);
  return {
    year: x.getUTCFullYear(),
    month: x.getUTCMonth() + 1,
    day: x.getUTCDate(),
    hour: x.getUTCHours(),
    minute: x.getUTCMinutes(),
    second: x.getUTCSeconds(),
    ms: x.getUTCMilliseconds(),
  };
}

const p2 = (n: number) => String(n).padStart(2, '0');

function unparsed(input: TimeInput): string {
  return typeof input === 'string' ? input : '--';
}

function dateText(f: IstFields): string {
  return `${p2(f.day)}-${MONTHS[f.month - 1]}-${p2(f.year % 100)}`;
}

function timeText(f: IstFields, withMs: boolean): string {
  const base = `${p2(f.hour)}:${p2(f.minute)}:${p2(f.second)}`;
  return withMs ? `${base}.${String(f.ms).padStart(3, '0')}` : base;
}

/** DD-Mon-YY in Indian time, e.g. 05-Mar-25. */
export function formatDate(input: TimeInput): string {
  const d = parseTime(input);
  return d ? dateText(istFields(d)) : unparsed(input);
}

/** HH:MM:SS (24-hour) in Indian time, optionally with milliseconds. */
export function formatTime(input: TimeInput, withMs = false): string {
  const d = parseTime(input);
  return d ? timeText(istFields(d), withMs) : unparsed(input);
}

export function formatDateTime(input: TimeInput): string {
  const d = parseTime(input);
  if (!d) return unparsed(input);
  const f = istFields(d);
  return `${dateText(f)} ${timeText(f, false)}`;
}

export const formatExpiry = formatDate;

/** DD-MM-YYYY of the Indian calendar day: the form of the daily log file names. */
export function formatDayKey(at: Date = new Date()): string {
  const f = istFields(at);
  return `${p2(f.day)}-${p2(f.month)}-${f.year}`;
}

/** A chart axis label for a template such as "HH:mm", "HH:mm:ss" or "DD MMM". */
export function formatAxisLabel(at: Date, template: string): string {
  const f = istFields(at);
  const time = template.includes('ss')
    ? `${p2(f.hour)}:${p2(f.minute)}:${p2(f.second)}`
    : `${p2(f.hour)}:${p2(f.minute)}`;
  if (/[YMD]/.test(template)) {
    return template.includes('HH') ? `${dateText(f)} ${time}` : dateText(f);
  }
  return time;
}

/** hh:mm:ss AM/PM in Indian time, as the notifications list shows it. */
export function formatClock12(input: TimeInput): string {
  const d = parseTime(input);
  if (!d) return unparsed(input);
  const f = istFields(d);
  const h = f.hour % 12 === 0 ? 12 : f.hour % 12;
  return `${p2(h)}:${p2(f.minute)}:${p2(f.second)} ${f.hour < 12 ? 'AM' : 'PM'}`;
}

/** Groups the integer digits the Indian way: the last three, then pairs (12,34,56,789). */
function groupIndian(intDigits: string): string {
  if (intDigits.length <= 3) return intDigits;
  const last = intDigits.slice(-3);
  let rest = intDigits.slice(0, -3);
  const pairs: string[] = [];
  while (rest.length > 2) {
    pairs.unshift(rest.slice(-2));
    rest = rest.slice(0, -2);
  }
  if (rest) pairs.unshift(rest);
  return `${pairs.join(',')},${last}`;
}

/** Rupee amounts: crore (" Cr") from 1,00,00,000, lakh (" L") from 1,00,000, else grouped. */
export function formatMoney(value: number | string | null | undefined): string {
  if (value === null || value === undefined) return '--';
  let n: number;
  if (typeof value === 'string') {
    const t = value.trim();
    if (t === '' || !/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(t)) return '--';
    n = Number(t);
  } else {
    n = value;
  }
  if (!Number.isFinite(n)) return '--';
  const abs = Math.abs(n);
  if (abs >= 10_000_000) return `${(n / 10_000_000).toFixed(2)} Cr`;
  if (abs >= 100_000) return `${(n / 100_000).toFixed(2)} L`;
  const rounded = Math.round(abs * 100) / 100;
  const [intPart, frac = ''] = rounded.toFixed(2).split('.') as [string, string?];
  const trimmed = frac.replace(/0+$/, '');
  const sign = n < 0 && rounded !== 0 ? '-' : '';
  return `${sign}${groupIndian(intPart)}${trimmed ? `.${trimmed}` : ''}`;
}
