import { useEffect, useMemo, useRef, useState } from 'react';
import { errorMessage } from '@/shared/api/client';
import { useMarketSocket } from '@/shared/ws/use-sockets';
import { getAtmStraddleHistory, StraddlePoint } from '@/terminal/charts/api/get-atm-straddle-history';
import { bucketPoints, foldValue } from '@/terminal/charts/bars';
import { newUuid } from '@/terminal/charts/ids';
import { InstrumentChart } from '@/terminal/charts/instrument-chart';
import { chartTitle, instrumentFromRow, type ChartInstrument } from '@/terminal/charts/instrument';
import { openChartWithToast } from '@/terminal/charts/open-chart-action';
import type { LinePoint } from '@/terminal/charts/price-chart';
import { TimeFrameButtons } from '@/terminal/charts/time-frame-buttons';
import { usePriceChart } from '@/terminal/charts/use-price-chart';

// The chart screens: the Trade tab's chart, the chart window's workspace of tabs and panes, and
// the ATM straddle chart.

/** The Trade tab's chart of the selected instrument (a master row or a chart instrument), with the
 * detach commands. */
export function TradeTabChart({ instrument }: { instrument: ChartInstrument | Record<string, unknown> | null }) {
  const chosen = useMemo(() => instrumentFromRow(instrument as Record<string, unknown> | null), [instrument]);
  if (!chosen) {
    return <p className="muted chart-empty">Choose an instrument in the option chain or the top bar to chart it.</p>;
  }
  return (
    <div className="trade-tab-chart">
      <div className="chart-actions">
        <button type="button" className="btn btn-outline btn-sm" onClick={() => void openChartWithToast(chosen, 'window')}>
          Open in new window
        </button>
        <button type="button" className="btn btn-outline btn-sm" onClick={() => void openChartWithToast(chosen, 'tab')}>
          Open in chart window tab
        </button>
      </div>
      <InstrumentChart key={chosen.instrumentId} instrument={chosen} />
    </div>
  );
}

// --- workspace

export type Layout = 'single' | 'split' | 'grid';
export interface Pane {
  id: string;
  instrument: ChartInstrument;
}
export interface ChartTab {
  id: string;
  layout: Layout;
  panes: Pane[];
  activePaneId: string;
}

export const paneCount = (layout: string) => (layout === 'single' ? 1 : layout === 'grid' ? 4 : 2);

export function newTab(instrument: ChartInstrument): ChartTab {
  const pane = { id: newUuid(), instrument };
  return { id: newUuid(), layout: 'single', panes: [pane], activePaneId: pane.id };
}

/** The tab with another layout: panes added with the active pane's instrument until enough. */
export function withLayout(tab: ChartTab, layout: Layout): ChartTab {
  const shown = paneCount(layout);
  const active = tab.panes.find((p) => p.id === tab.activePaneId) ?? tab.panes[0]!;
  const panes = [...tab.panes];
  while (panes.length < shown) panes.push({ id: newUuid(), instrument: active.instrument });
  const visible = panes.slice(0, shown);
  const activePaneId = visible.some((p) => p.id === tab.activePaneId) ? tab.activePaneId : visible[0]!.id;
  return { ...tab, layout, panes, activePaneId };
}

const LAYOUTS: { key: Layout; label: string }[] = [
  { key: 'single', label: 'One chart' },
  { key: 'split', label: 'Two charts' },
  { key: 'grid', label: 'Four charts' },
];

/**
 * The chart window's workspace: a tab per instrument, each with one, two or four panes. Open
 * requests of other windows add tabs through `subscribeOpen`.
 */
export function ChartWorkspace({
  initial,
  subscribeOpen,
  onNewWindow,
}: {
  initial: ChartInstrument;
  subscribeOpen: (add: (instrument: ChartInstrument) => void) => () => void;
  onNewWindow: (instrument: ChartInstrument) => void;
}) {
  const [tabs, setTabs] = useState<ChartTab[]>(() => [newTab(initial)]);
  const [activeTab, setActiveTab] = useState(() => tabs[0]!.id);

  useEffect(
    () =>
      subscribeOpen((instrument) => {
        const tab = newTab(instrument);
        setTabs((t) => [...t, tab]);
        setActiveTab(tab.id);
      }),
    [subscribeOpen],
  );

  const tab = tabs.find((t) => t.id === activeTab) ?? tabs[0]!;
  const shown = tab.panes.slice(0, paneCount(tab.layout));
  const activePane = shown.find((p) => p.id === tab.activePaneId) ?? shown[0]!;
  const update = (next: ChartTab) => setTabs((all) => all.map((t) => (t.id === next.id ? next : t)));
  const close = (id: string) => {
    if (tabs.length === 1) return;
    const rest = tabs.filter((t) => t.id !== id);
    setTabs(rest);
    if (id === activeTab) setActiveTab(rest[0]!.id);
  };

  return (
    <div className="chart-workspace">
      <div className="workspace-bar">
        <div role="tablist" aria-label="Charts" className="workspace-tabs">
          {tabs.map((t) => {
            const first = t.panes.find((p) => p.id === t.activePaneId) ?? t.panes[0]!;
            const title = chartTitle(first.instrument);
            return (
              <span key={t.id} className="workspace-tab">
                <button
                  type="button"
                  role="tab"
                  aria-selected={t.id === tab.id}
                  className={t.id === tab.id ? 'tab active' : 'tab'}
                  onClick={() => setActiveTab(t.id)}
                >
                  {title}
                </button>
                {tabs.length > 1 && (
                  <button type="button" className="tab-close" aria-label={`Close ${title}`} onClick={() => close(t.id)}>
                    ×
                  </button>
                )}
              </span>
            );
          })}
        </div>
        <label className="inline-field">
          <span>Layout</span>
          <select value={tab.layout} onChange={(e) => update(withLayout(tab, e.target.value as Layout))}>
            {LAYOUTS.map((l) => (
              <option key={l.key} value={l.key}>
                {l.label}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="btn btn-outline btn-sm" onClick={() => onNewWindow(activePane.instrument)}>
          New Window
        </button>
      </div>
      <div role="tabpanel" className={`workspace-panes layout-${tab.layout}`}>
        {shown.map((p) => (
          <div
            key={p.id}
            className={p.id === activePane.id ? 'pane active' : 'pane'}
            onFocusCapture={() => p.id !== tab.activePaneId && update({ ...tab, activePaneId: p.id })}
            onPointerDown={() => p.id !== tab.activePaneId && update({ ...tab, activePaneId: p.id })}
          >
            <InstrumentChart instrument={p.instrument} />
          </div>
        ))}
      </div>
    </div>
  );
}

// --- ATM straddle

export const STRADDLE_FRAMES = [
  { key: '1s', seconds: 1 },
  { key: '5s', seconds: 5 },
  { key: '15s', seconds: 15 },
  { key: '1m', seconds: 60 },
  { key: '5m', seconds: 300 },
] as const;

/** The ATM straddle value (call plus put at the ATM strike) of one chain over the day. */
export function AtmStraddleChart({ underlying, expiry }: { underlying: string; expiry: string }) {
  const [frame, setFrame] = useState<(typeof STRADDLE_FRAMES)[number]['key']>('1s');
  const seconds = STRADDLE_FRAMES.find((f) => f.key === frame)!.seconds;
  const { container, chart } = usePriceChart('line');
  const [failure, setFailure] = useState<{ key: string; text: string } | null>(null);
  const [latest, setLatest] = useState<{ value: number; strike: number | null } | null>(null);
  const last = useRef<LinePoint | null>(null);
  const ready = useRef(false);
  const subscribe = useMarketSocket();

  useEffect(() => {
    if (!chart || !underlying || !expiry) return;
    let live = true;
    ready.current = false;
    last.current = null;
    const key = `${underlying}:${expiry}:${seconds}`;
    getAtmStraddleHistory(underlying, expiry)
      .then((points) => {
        if (!live) return;
        const series = bucketPoints(
          points.map((p) => ({ at: Date.parse(p.time), value: p.value })).filter((p) => Number.isFinite(p.at)),
          seconds,
        );
        chart.setPoints(series);
        last.current = series.at(-1) ?? null;
        const tail = points.at(-1);
        if (tail) setLatest({ value: tail.value, strike: tail.strike });
      })
      .catch((err: unknown) => {
        if (live) setFailure({ key, text: errorMessage(err, 'Unable to load the ATM straddle history') });
      })
      .finally(() => {
        if (live) ready.current = true;
      });
    return () => {
      live = false;
    };
  }, [chart, underlying, expiry, seconds]);

  useEffect(() => {
    if (!chart) return;
    return subscribe('atm_straddle_update', (d) => {
      const p = StraddlePoint.safeParse(d);
      if (!ready.current || !p.success || p.data.underlying !== underlying || p.data.expiry !== expiry) return;
      const at = Date.parse(p.data.time);
      const next = foldValue(last.current, Number.isFinite(at) ? at : Date.now(), p.data.value, seconds);
      if (!next) return;
      last.current = next;
      chart.updatePoint(next);
      setLatest({ value: p.data.value, strike: p.data.strike });
    });
  }, [chart, underlying, expiry, seconds, subscribe]);

  const error = failure?.key === `${underlying}:${expiry}:${seconds}` ? failure.text : '';
  if (!underlying || !expiry) return <p className="muted chart-empty">Select an index and expiry to see its ATM straddle.</p>;
  return (
    <section className="instrument-chart" aria-label={`${underlying} ${expiry} ATM straddle chart`}>
      <div className="chart-toolbar">
        <h3 className="chart-title">
          {underlying} {expiry} ATM straddle
        </h3>
        <TimeFrameButtons frames={STRADDLE_FRAMES} value={frame} onChange={setFrame} />
        <span className="muted small" aria-live="polite">
          {latest ? `${latest.value.toFixed(2)}${latest.strike !== null ? ` at ${latest.strike}` : ''}` : 'Waiting for straddle values…'}
        </span>
      </div>
      {error && (
        <p role="alert" className="chart-error">
          {error}
        </p>
      )}
      <div ref={container} className="chart-canvas" data-testid="chart-canvas" />
    </section>
  );
}
