import { notificationHistory, type NotificationType } from '@/shared/notifications/history';
import { toast, type ToastOptions } from '@/shared/notifications/toast';

/**
 * The one way a screen reports an outcome: a toast, and a record in the day's history. A numeric
 * `options.id` (a loading toast's id) makes the outcome replace that toast and that record.
 */
export function notify(
  message: string,
  type: NotificationType = 'info',
  options?: ToastOptions,
): number {
  const given = typeof options?.id === 'number' ? options.id : undefined;
  const record = notificationHistory.add(message, type, given);
  toast.show(type, message, { ...options, id: options?.id ?? record.id });
  return record.id;
}
