// The back end's log lines as the log viewer shows them: time of day in Indian Standard Time,
// level and message.

export const LOG_LEVELS = ['INFO', 'WARN', 'ERROR', 'DEBUG', 'TRACE'] as const;
export type LogLevel = (typeof LOG_LEVELS)[number];

export interface LogLine {
  id: number;
  timestamp: string;
  level?: LogLevel;
  message: string;
}

export const MAX_LOG_LINES = 20_000;
const IST_OFFSET_MS = 19_800_000;

const LINE = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(\.\d+)?(Z|[+-]\d{2}:?\d{2})?\s+([\s\S]*)$/;
const LEVEL = /^(INFO|WARN|ERROR|DEBUG|TRACE)\s+([\s\S]*)$/;

const two = (n: number) => String(n).padStart(2, '0');

function showTime(base: string, fraction: string | undefined, zone: string | undefined): string {
  const written = base + (fraction ?? '') + (zone ?? '');
  const ms = fraction ? fraction.slice(1, 4).padEnd(3, '0') : '000';
  let offset = zone ?? '+05:30';
  if (offset !== 'Z' && !offset.includes(':')) offset = `${offset.slice(0, 3)}:${offset.slice(3)}`;
  const t = Date.parse(`${base}.${ms}${offset}`);
  if (Number.isNaN(t)) return written;
  const ist = new Date(t + IST_OFFSET_MS);
  const hms = `${two(ist.getUTCHours())}:${two(ist.getUTCMinutes())}:${two(ist.getUTCSeconds())}`;
  return fraction ? `${hms}.${String(ist.getUTCMilliseconds()).padStart(3, '0')}` : hms;
}

export function parseLogLine(text: string, id: number): LogLine {
  const m = LINE.exec(text);
  if (!m) return { id, timestamp: '', message: text };
  const rest = m[4] ?? '';
  const lv = LEVEL.exec(rest);
  const timestamp = showTime(m[1] ?? '', m[2], m[3]);
  if (!lv) return { id, timestamp, message: rest };
  return { id, timestamp, level: lv[1] as LogLevel, message: lv[2] ?? '' };
}

/** The last MAX_LOG_LINES texts, parsed, numbered from 0. */
export function parseLogLines(texts: string[]): LogLine[] {
  return texts.slice(-MAX_LOG_LINES).map((t, i) => parseLogLine(t, i));
}

export function filterLogLines(lines: LogLine[], search: string): LogLine[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return lines;
  return lines.filter(
    (l) =>
      l.timestamp.toLowerCase().includes(needle) ||
      l.message.toLowerCase().includes(needle) ||
      (l.level?.toLowerCase().includes(needle) ?? false),
  );
}

/** Today in Asia/Kolkata as dd-mm-yyyy. */
export function todayLogDate(now: number = Date.now()): string {
  const d = new Date(now + IST_OFFSET_MS);
  return `${two(d.getUTCDate())}-${two(d.getUTCMonth() + 1)}-${d.getUTCFullYear()}`;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/** dd-mm-yyyy as 14-Dec-26. */
export function logDateLabel(date: string): string {
  const m = /^(\d{2})-(\d{2})-(\d{4})$/.exec(date);
  const month = m ? MONTHS[Number(m[2]) - 1] : undefined;
  if (!m || !month) return date;
  return `${m[1]}-${month}-${(m[3] ?? '').slice(2)}`;
}
