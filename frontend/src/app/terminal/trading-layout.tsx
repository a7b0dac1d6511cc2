import { GripVertical } from 'lucide-react';
import { useRef, useState, type ReactNode, type PointerEvent as ReactPointerEvent } from 'react';
import { LAYOUT_BOTTOM_KEY, LAYOUT_TOP_KEY, moveItem, readOrder, writeOrder } from '@/app/terminal/layout-order';

// The terminal's two rows of panels: stored panel order per row, a splitter between the rows
// and between the two panels of a row, and reordering by dragging a panel's handle onto another
// panel of its row (or with the arrow keys on the handle). Sizes are not stored.

export interface LayoutPanel {
  id: string;
  title: ReactNode;
  icon: string;
  content: ReactNode;
  /** Extra header content (tab strips, toolbars). */
  header?: ReactNode;
}

export interface TradingLayoutProps {
  top: LayoutPanel[];
  bottom: LayoutPanel[];
  topHeight?: number;
  topLeftWidth?: number;
  bottomLeftWidth?: number;
}

export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
export const ROW_LIMITS = [30, 80] as const;
export const COLUMN_LIMITS = [25, 75] as const;

function ordered(panels: LayoutPanel[], key: string): LayoutPanel[] {
  const order = readOrder(key, panels.map((p) => p.id), 'TradingLayout');
  return order.map((id) => panels.find((p) => p.id === id)!).filter(Boolean);
}

/** A splitter that adds the pointer's movement, in percent of its container, to a size. */
function Splitter({
  axis,
  onDrag,
}: {
  axis: 'row' | 'column';
  onDrag: (deltaPercent: number) => void;
}) {
  const last = useRef<number | null>(null);
  const size = useRef(1);
  const down = (e: ReactPointerEvent<HTMLDivElement>) => {
    const parent = e.currentTarget.closest(axis === 'row' ? '.trading-layout' : '.layout-row');
    if (!parent) return;
    const r = parent.getBoundingClientRect();
    size.current = (axis === 'row' ? r.height : r.width) || 1;
    last.current = axis === 'row' ? e.clientY : e.clientX;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    document.body.style.cursor = axis === 'row' ? 'row-resize' : 'col-resize';
    document.body.style.userSelect = 'none';
  };
  const move = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (last.current === null) return;
    const at = axis === 'row' ? e.clientY : e.clientX;
    onDrag(((at - last.current) / size.current) * 100);
    last.current = at;
  };
  const up = () => {
    last.current = null;
    document.body.style.cursor = '';
    document.body.style.userSelect = '';
  };
  return (
    <div
      className={`splitter splitter-${axis}`}
      title="Drag to resize"
      role="separator"
      aria-orientation={axis === 'row' ? 'horizontal' : 'vertical'}
      onPointerDown={down}
      onPointerMove={move}
      onPointerUp={up}
      onPointerCancel={up}
    />
  );
}

function Row({
  panels,
  storageKey,
  leftWidth,
}: {
  panels: LayoutPanel[];
  storageKey: string;
  leftWidth: number;
}) {
  const [order, setOrder] = useState(() => ordered(panels, storageKey).map((p) => p.id));
  const [width, setWidth] = useState(leftWidth);
  const [dragging, setDragging] = useState<string | null>(null);
  const byId = new Map(panels.map((p) => [p.id, p]));
  const shown = order.map((id) => byId.get(id)).filter((p): p is LayoutPanel => p !== undefined);
  const reorder = (id: string, target: string) => {
    const next = moveItem(order, id, target);
    setOrder(next);
    writeOrder(storageKey, next, 'TradingLayout');
  };
  const basis = (i: number) => {
    if (shown.length === 1) return '100%';
    if (shown.length === 2) return i === 0 ? `${width}%` : `${100 - width}%`;
    return `${100 / shown.length}%`;
  };
  return (
    <div className="layout-row">
      {shown.map((p, i) => (
        <div key={p.id} className="layout-cell" style={{ flexBasis: basis(i) }}>
          {i === 1 && shown.length === 2 && (
            <Splitter axis="column" onDrag={(d) => setWidth((w) => clamp(w + d, ...COLUMN_LIMITS))} />
          )}
          <section
            className={`panel${dragging && dragging !== p.id ? ' drop-target' : ''}`}
            data-panel={p.id}
            aria-label={typeof p.title === 'string' ? p.title : undefined}
            onDragOver={(e) => {
              if (dragging && dragging !== p.id) e.preventDefault();
            }}
            onDrop={(e) => {
              e.preventDefault();
              if (dragging && dragging !== p.id) reorder(dragging, p.id);
              setDragging(null);
            }}
          >
            <header className="panel-head">
              <span aria-hidden>{p.icon}</span> {p.header ?? p.title}
              <span className="spacer" />
              {shown.length > 1 && (
                <button
                  type="button"
                  className="drag-handle"
                  draggable
                  title="Drag to reorder"
                  aria-label={`Move ${typeof p.title === 'string' ? p.title : p.id} panel`}
                  onDragStart={(e) => {
                    e.dataTransfer.setData('text/plain', p.id);
                    setDragging(p.id);
                  }}
                  onDragEnd={() => setDragging(null)}
                  onKeyDown={(e) => {
                    const step = e.key === 'ArrowLeft' ? -1 : e.key === 'ArrowRight' ? 1 : 0;
                    const target = shown[i + step];
                    if (step !== 0 && target) {
                      e.preventDefault();
                      reorder(p.id, target.id);
                    }
                  }}
                >
                  <GripVertical size={14} aria-hidden />
                </button>
              )}
            </header>
            <div className="panel-body">{p.content}</div>
          </section>
        </div>
      ))}
    </div>
  );
}

export function TradingLayout({ top, bottom, topHeight = 65, topLeftWidth = 55, bottomLeftWidth = 50 }: TradingLayoutProps) {
  const [height, setHeight] = useState(topHeight);
  const both = top.length > 0 && bottom.length > 0;
  return (
    <div className="trading-layout">
      {top.length > 0 && (
        <div className="layout-top" style={{ flexBasis: both ? `${height}%` : '100%' }}>
          <Row panels={top} storageKey={LAYOUT_TOP_KEY} leftWidth={topLeftWidth} />
        </div>
      )}
      {both && <Splitter axis="row" onDrag={(d) => setHeight((h) => clamp(h + d, ...ROW_LIMITS))} />}
      {bottom.length > 0 && (
        <div className="layout-bottom">
          <Row panels={bottom} storageKey={LAYOUT_BOTTOM_KEY} leftWidth={bottomLeftWidth} />
        </div>
      )}
    </div>
  );
}
