import { useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from 'react';
import { moveItem } from '@/app/terminal/layout-order';

// Reordering the top bar's items: an item is picked up after being held still (within 5 px) for
// 400 ms, a copy follows the pointer, and releasing it over another item of the same group
// moves it there.

export const HOLD_MS = 400;
export const HOLD_SLOP_PX = 5;

interface Drag {
  id: string;
  label: string;
  x: number;
  y: number;
}

export function useLongPressReorder(order: readonly string[], onReorder: (next: string[]) => void) {
  const [drag, setDrag] = useState<Drag | null>(null);
  const press = useRef<{ id: string; x: number; y: number; timer: ReturnType<typeof setTimeout> } | null>(null);

  const cancelPress = () => {
    if (press.current) clearTimeout(press.current.timer);
    press.current = null;
  };

  const targetAt = (x: number, y: number, group: Element | null): string | null => {
    if (!group) return null;
    for (const el of group.querySelectorAll<HTMLElement>('[data-item]')) {
      const r = el.getBoundingClientRect();
      if (x >= r.left && x <= r.right && y >= r.top - 8 && y <= r.bottom + 8) return el.dataset.item ?? null;
    }
    return null;
  };

  const handlers = (id: string) => ({
    onPointerDown: (e: ReactPointerEvent<HTMLElement>) => {
      if (e.button !== 0) return;
      cancelPress();
      const el = e.currentTarget;
      const { clientX: x, clientY: y, pointerId } = e;
      press.current = {
        id,
        x,
        y,
        timer: setTimeout(() => {
          press.current = null;
          el.setPointerCapture?.(pointerId);
          setDrag({ id, label: el.textContent ?? id, x, y });
        }, HOLD_MS),
      };
    },
    onPointerMove: (e: ReactPointerEvent<HTMLElement>) => {
      const p = press.current;
      if (p && Math.hypot(e.clientX - p.x, e.clientY - p.y) > HOLD_SLOP_PX) cancelPress();
      if (drag) setDrag({ ...drag, x: e.clientX, y: e.clientY });
    },
    onPointerUp: (e: ReactPointerEvent<HTMLElement>) => {
      cancelPress();
      if (!drag) return;
      const target = targetAt(e.clientX, e.clientY, e.currentTarget.parentElement);
      setDrag(null);
      if (target && target !== drag.id) onReorder(moveItem(order, drag.id, target));
    },
    onPointerCancel: () => {
      cancelPress();
      setDrag(null);
    },
    'data-dragging': drag?.id === id ? 'true' : undefined,
  });

  const ghost: ReactNode = drag ? (
    <div className="drag-ghost" aria-hidden style={{ left: drag.x + 8, top: drag.y + 8 }}>
      {drag.label}
    </div>
  ) : null;

  return { handlers, ghost };
}
