import { readJson, writeJson } from '@/shared/lib/storage';

// The day's notification history in local storage, newest first, at most 200 records. Records
// from an earlier local calendar day are dropped on every read.

export type NotificationType = 'success' | 'error' | 'warning' | 'info';

export interface NotificationRecord {
  id: number;
  message: string;
  type: NotificationType | string;
  read: boolean;
  created_at: string;
}

export const HISTORY_KEY = 'notifications_history';
export const HISTORY_LIMIT = 200;
export const NOTIFICATION_ADDED = 'notification-added';
const LOAD_FAILED = '[notificationStore] failed to load items:';
const SAVE_FAILED = '[notificationStore] failed to save items:';

let counter = 0;

/** Milliseconds times 1000 plus a per-page counter, so ids stay unique within one millisecond. */
export function nextNotificationId(now: number = Date.now()): number {
  counter = (counter + 1) % 1000;
  return now * 1000 + counter;
}

function sameLocalDay(iso: unknown, now: Date): boolean {
  if (typeof iso !== 'string') return false;
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return false;
  return (
    d.getFullYear() === now.getFullYear() &&
    d.getMonth() === now.getMonth() &&
    d.getDate() === now.getDate()
  );
}

function save(items: NotificationRecord[]): void {
  writeJson(HISTORY_KEY, items, SAVE_FAILED);
}

function announce(): void {
  window.dispatchEvent(new Event(NOTIFICATION_ADDED));
}

export function loadHistory(now: Date = new Date()): NotificationRecord[] {
  let parsed: unknown;
  try {
    parsed = readJson(HISTORY_KEY, LOAD_FAILED);
  } catch (err) {
    console.error(LOAD_FAILED, err);
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const kept = parsed.filter(
    (r): r is NotificationRecord =>
      r !== null && typeof r === 'object' && sameLocalDay((r as NotificationRecord).created_at, now),
  );
  if (kept.length !== parsed.length) save(kept);
  return kept;
}

export const notificationHistory = {
  page(count: number, offset = 0): NotificationRecord[] {
    return loadHistory().slice(offset, offset + count);
  },
  add(message: string, type: NotificationType | string, id?: number): NotificationRecord {
    const items = loadHistory();
    const recordId = id ?? nextNotificationId();
    const existing = id === undefined ? undefined : items.find((r) => r.id === id);
    const record: NotificationRecord = {
      id: recordId,
      message,
      type,
      read: false,
      created_at: existing?.created_at ?? new Date().toISOString(),
    };
    const next = [record, ...items.filter((r) => r.id !== recordId)].slice(0, HISTORY_LIMIT);
    save(next);
    announce();
    return record;
  },
  unreadCount(): number {
    return loadHistory().filter((r) => !r.read).length;
  },
  markAllRead(): void {
    save(loadHistory().map((r) => ({ ...r, read: true })));
    announce();
  },
  clear(): void {
    save([]);
    announce();
  },
};
