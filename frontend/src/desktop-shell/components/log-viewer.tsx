import { useVirtualizer } from '@tanstack/react-virtual';
import { ScrollText, X } from 'lucide-react';
import { Dialog, Tooltip } from 'radix-ui';
import { useEffect, useMemo, useRef, useState } from 'react';
import { invoke, isDesktop } from '@/shared/bridge/bridge';
import { Button } from '@/shared/ui/button';
import {
  filterLogLines,
  logDateLabel,
  parseLogLines,
  todayLogDate,
  type LogLine,
} from '@/desktop-shell/lib/log-lines';

export const LOG_REFRESH_MS = 3_000;

// The selection and the search outlive the dialog (and the top bar) for the page's life.
let keptDate = todayLogDate();
let keptSearch = '';

/** Test seam: a new page load. */
export function resetLogViewerForTests(): void {
  keptDate = todayLogDate();
  keptSearch = '';
}

/** The top bar's "Backend logs" button and the dialog with one day's log lines. */
export function LogViewer() {
  const [open, setOpen] = useState(false);
  const [lines, setLines] = useState<LogLine[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [search, setSearchState] = useState(keptSearch);
  const [dates, setDates] = useState<string[]>([]);
  const [date, setDateState] = useState(keptDate);
  const scrollBox = useRef<HTMLDivElement | null>(null);

  const setSearch = (s: string) => {
    keptSearch = s;
    setSearchState(s);
  };
  const setDate = (d: string) => {
    keptDate = d;
    setDateState(d);
  };

  useEffect(() => {
    if (!open || !isDesktop()) return;
    let live = true;
    invoke<string[]>('get_log_dates')
      .then((got) => {
        if (!live) return;
        const today = todayLogDate();
        setDates(got.includes(today) ? got : [today, ...got]);
      })
      .catch((err: unknown) => console.error('[LogViewer] failed to load log dates:', err));
    return () => {
      live = false;
    };
  }, [open]);

  useEffect(() => {
    if (!open || !isDesktop()) return;
    const load = async () => {
      try {
        const texts = await invoke<string[]>('get_logs_for_date', { date });
        const offset = scrollBox.current?.scrollTop ?? 0;
        setLines(parseLogLines(texts));
        setLoaded(true);
        requestAnimationFrame(() => {
          if (scrollBox.current) scrollBox.current.scrollTop = offset;
        });
      } catch (err) {
        console.error('[LogViewer] failed to load logs:', err);
      }
    };
    void load();
    if (date !== todayLogDate()) return;
    const timer = window.setInterval(() => void load(), LOG_REFRESH_MS);
    return () => window.clearInterval(timer);
  }, [open, date]);

  const shown = useMemo(() => filterLogLines(lines, search), [lines, search]);
  const options = dates.length > 0 ? dates : [date];

  return (
    <Dialog.Root open={open} onOpenChange={setOpen}>
      <Tooltip.Root>
        <Tooltip.Trigger asChild>
          <Dialog.Trigger asChild>
            <Button variant="outline" size="icon" aria-label="Backend logs">
              <ScrollText size={18} aria-hidden />
            </Button>
          </Dialog.Trigger>
        </Tooltip.Trigger>
        <Tooltip.Portal>
          <Tooltip.Content className="tooltip" sideOffset={4}>
            Backend logs
          </Tooltip.Content>
        </Tooltip.Portal>
      </Tooltip.Root>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog-content log-viewer dark" aria-describedby={undefined}>
          <header className="log-viewer-head">
            <Dialog.Title className="log-viewer-title">Backend Logs (IST)</Dialog.Title>
            <select aria-label="Log date" value={date} onChange={(e) => setDate(e.target.value)}>
              <option value="" disabled>
                Select date
              </option>
              {options.map((d) => (
                <option key={d} value={d}>
                  {logDateLabel(d)}
                </option>
              ))}
            </select>
            <input
              type="search"
              aria-label="Search logs"
              placeholder="Search logs…"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
            <Dialog.Close asChild>
              <Button variant="ghost" size="icon" aria-label="Close logs">
                <X size={18} aria-hidden />
              </Button>
            </Dialog.Close>
          </header>
          <div className="log-columns" aria-hidden>
            <span>Time</span>
            <span>Message</span>
          </div>
          <LogRows lines={shown} emptyText={!loaded || lines.length === 0 ? 'No logs yet.' : 'No logs match your search.'} scrollBox={scrollBox} />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function LogRows({
  lines,
  emptyText,
  scrollBox,
}: {
  lines: LogLine[];
  emptyText: string;
  scrollBox: React.RefObject<HTMLDivElement | null>;
}) {
  // The virtualiser's functions are not memoisable by the compiler; the list renders itself.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer({
    count: lines.length,
    getScrollElement: () => scrollBox.current,
    estimateSize: () => 32,
    overscan: 10,
  });
  return (
    <div className="log-scroll" ref={scrollBox} role="log" aria-label="Log lines">
      {lines.length === 0 ? (
        <p className="muted log-empty">{emptyText}</p>
      ) : (
        <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
          {virtualizer.getVirtualItems().map((item) => {
            const line = lines[item.index] as LogLine;
            return (
              <div
                key={line.id}
                ref={virtualizer.measureElement}
                data-index={item.index}
                className="log-row"
                style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${item.start}px)` }}
              >
                <span className="log-time">{line.timestamp || '—'}</span>
                <span className="log-message">
                  {line.level && <span className={`tag log-level log-${line.level.toLowerCase()}`}>{line.level}</span>}{' '}
                  <span>{line.message}</span>
                </span>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
