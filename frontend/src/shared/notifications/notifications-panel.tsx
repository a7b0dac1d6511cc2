import { Popover } from 'radix-ui';
import { AlertTriangle, Bell, CheckCircle2, Info, Loader2, XCircle } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { formatClock12 } from '@/shared/lib/format-india';
import {
  NOTIFICATION_ADDED,
  notificationHistory,
  type NotificationRecord,
} from '@/shared/notifications/history';
import { Button } from '@/shared/ui/button';

const PAGE = 20;

const ICONS = {
  success: CheckCircle2,
  error: XCircle,
  warning: AlertTriangle,
  info: Info,
} as const;

function iconOf(type: string) {
  return type in ICONS ? (type as keyof typeof ICONS) : 'info';
}

export function badgeText(count: number): string | null {
  if (count <= 0) return null;
  return count > 99 ? '99+' : String(count);
}

/** The top bar's bell: unread badge, and the day's history in a scrolling list. */
export function NotificationsPanel() {
  const [unread, setUnread] = useState(() => notificationHistory.unreadCount());
  const [items, setItems] = useState<NotificationRecord[]>([]);
  const [lastPageFull, setLastPageFull] = useState(false);
  const [loadingMore, setLoadingMore] = useState(false);
  const [total, setTotal] = useState(0);

  useEffect(() => {
    const onAdded = () => setUnread(notificationHistory.unreadCount());
    window.addEventListener(NOTIFICATION_ADDED, onAdded);
    return () => window.removeEventListener(NOTIFICATION_ADDED, onAdded);
  }, []);

  const onOpenChange = useCallback((open: boolean) => {
    if (!open) return;
    const first = notificationHistory.page(PAGE, 0);
    setTotal(notificationHistory.page(Number.MAX_SAFE_INTEGER, 0).length);
    setItems(first);
    setLastPageFull(first.length === PAGE);
    notificationHistory.markAllRead();
    setUnread(notificationHistory.unreadCount());
  }, []);

  const onScroll = (ev: React.UIEvent<HTMLDivElement>) => {
    const el = ev.currentTarget;
    if (loadingMore || !lastPageFull) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight > 40) return;
    setLoadingMore(true);
    const next = notificationHistory.page(PAGE, items.length);
    setItems((prev) => [...prev, ...next]);
    setLastPageFull(next.length === PAGE);
    setLoadingMore(false);
  };

  const badge = badgeText(unread);
  return (
    <Popover.Root onOpenChange={onOpenChange}>
      <Popover.Trigger asChild>
        <Button variant="ghost" size="icon" aria-label="Notifications" className="bell">
          <Bell size={18} aria-hidden />
          {badge && <span className="badge">{badge}</span>}
        </Button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="popover notifications" align="end" sideOffset={6}>
          <div className="notifications-header">
            <strong>Notifications</strong>
            {items.length > 0 && <span className="muted">{total} today</span>}
          </div>
          <div className="notifications-list" onScroll={onScroll}>
            {items.length === 0 && <p className="muted">No notifications today</p>}
            {items.map((n) => {
              const kind = iconOf(n.type);
              const Icon = ICONS[kind];
              return (
                <div key={n.id} className={`notification-row tone-${kind}`}>
                  <Icon size={16} aria-hidden />
                  <span className="notification-message">{n.message}</span>
                  <time className="muted">{formatClock12(n.created_at)}</time>
                </div>
              );
            })}
            {loadingMore && <Loader2 className="spin" size={16} aria-label="Loading" />}
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
