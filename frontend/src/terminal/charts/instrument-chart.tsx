import { useEffect, useRef, useState } from 'react';
import { errorMessage } from '@/shared/api/client';
import { isRecord } from '@/shared/lib/storage';
import { useMarketSocket } from '@/shared/ws/use-sockets';
import { getChartOhlc } from '@/terminal/charts/api/get-chart-ohlc';
import { getChartTicks } from '@/terminal/charts/api/get-chart-ticks';
import { getCpr, type CprReply } from '@/terminal/charts/api/get-cpr';
import { bucketStart, foldPrice, foldValue, istDate } from '@/terminal/charts/bars';
import { chartSeconds, chartTitle, type ChartInstrument } from '@/terminal/charts/instrument';
import type { Bar, LinePoint, PriceLevel } from '@/terminal/charts/price-chart';
import { TimeFrameButtons } from '@/terminal/charts/time-frame-buttons';
import { usePriceChart } from '@/terminal/charts/use-price-chart';

// One instrument's chart: candles of a chosen interval from the back end's history (or the day's
// ticks as a line), extended by every live price of the market stream, with the previous day's
// CPR levels as price lines on index charts.

export const TIME_FRAMES = [
  { key: 'tick', label: 'Ticks', minutes: 0 },
  { key: '1m', label: '1m', minutes: 1 },
  { key: '3m', label: '3m', minutes: 3 },
  { key: '5m', label: '5m', minutes: 5 },
  { key: '15m', label: '15m', minutes: 15 },
  { key: '60m', label: '1h', minutes: 60 },
  { key: '1d', label: '1D', minutes: 1440 },
] as const;
export type TimeFrameKey = (typeof TIME_FRAMES)[number]['key'];

const DAY_MS = 86_400_000;
const CPR_ORDER = ['r3', 'r2', 'r1', 'tc', 'pp', 'bc', 's1', 's2', 's3'] as const;

function historyRange(minutes: number, now: number): [string, string] {
  // Intraday candles cover the last few days (so the previous session shows before the open);
  // daily candles half a year.
  const days = minutes >= 1440 ? 180 : minutes >= 15 ? 14 : 4;
  return [istDate(now - days * DAY_MS), istDate(now)];
}

export function cprLevels(reply: CprReply | null): PriceLevel[] {
  if (!reply?.cpr) return [];
  const out: PriceLevel[] = [];
  for (const k of CPR_ORDER) {
    const v = reply.cpr[k];
    if (typeof v === 'number' && Number.isFinite(v)) out.push({ title: k.toUpperCase(), price: v });
  }
  return out;
}

export function InstrumentChart({ instrument, initialFrame = '1m' }: { instrument: ChartInstrument; initialFrame?: TimeFrameKey }) {
  const [frame, setFrame] = useState<TimeFrameKey>(initialFrame);
  const minutes = TIME_FRAMES.find((f) => f.key === frame)!.minutes;
  const kind = minutes === 0 ? 'line' : 'candles';
  const { container, chart } = usePriceChart(kind);
  // The outcome of the last history load, by what it loaded: a newer choice shows as loading.
  const [loaded, setLoaded] = useState<{ key: string; error: string; count: number } | null>(null);
  const [cpr, setCpr] = useState<CprReply | null>(null);
  const [cprError, setCprError] = useState('');
  const lastBar = useRef<Bar | null>(null);
  const lastPoint = useRef<LinePoint | null>(null);
  const ready = useRef(false);
  const subscribe = useMarketSocket();
  const id = instrument.instrumentId;
  const spot = instrument.optionType === 'SPOT';
  const loadKey = `${id}:${minutes}`;
  const loading = loaded?.key !== loadKey;
  const error = loaded?.key === loadKey ? loaded.error : '';
  const count = loaded?.key === loadKey ? loaded.count : 0;

  // History, then live prices on top of it.
  useEffect(() => {
    if (!chart) return;
    let live = true;
    ready.current = false;
    lastBar.current = null;
    lastPoint.current = null;
    const key = `${id}:${minutes}`;
    const now = Date.now();
    const load =
      minutes === 0
        ? getChartTicks(id, istDate(now)).then((ticks) => {
            const points: LinePoint[] = [];
            for (const t of ticks) {
              const next = foldValue(points.at(-1) ?? null, t.at, t.price, 1);
              if (!next) continue;
              if (points.length && points.at(-1)!.time === next.time) points[points.length - 1] = next;
              else points.push(next);
            }
            if (!live) return 0;
            chart.setPoints(points);
            lastPoint.current = points.at(-1) ?? null;
            return points.length;
          })
        : getChartOhlc(id, ...historyRange(minutes, now), minutes).then((candles) => {
            const bars: Bar[] = [];
            for (const c of candles) {
              const time = minutes >= 1440 ? bucketStart(c.timestamp, 86_400) : chartSeconds(c.timestamp);
              if (bars.length && bars.at(-1)!.time >= time) continue;
              bars.push({ time, open: c.open, high: c.high, low: c.low, close: c.close });
            }
            if (!live) return 0;
            chart.setBars(bars);
            lastBar.current = bars.at(-1) ?? null;
            return bars.length;
          });
    load
      .then(
        (n) => ({ key, error: '', count: n ?? 0 }),
        (err: unknown) => ({ key, error: errorMessage(err, 'Unable to load chart history'), count: 0 }),
      )
      .then((outcome) => {
        if (!live) return;
        ready.current = true;
        setLoaded(outcome);
      });
    return () => {
      live = false;
    };
  }, [chart, id, minutes]);

  useEffect(() => {
    if (!chart) return;
    return subscribe('market_data', (d) => {
      if (!ready.current || !isRecord(d) || d.instrument_id !== id || typeof d.price !== 'number') return;
      const at = Date.now();
      if (minutes === 0) {
        const next = foldValue(lastPoint.current, at, d.price, 1);
        if (!next) return;
        lastPoint.current = next;
        chart.updatePoint(next);
      } else {
        const next = foldPrice(lastBar.current, at, d.price, minutes * 60);
        if (!next) return;
        lastBar.current = next;
        chart.updateBar(next);
      }
    });
  }, [chart, id, minutes, subscribe]);

  // The CPR levels of the index, for spot charts.
  useEffect(() => {
    if (!spot) return;
    let live = true;
    getCpr(instrument.underlying)
      .then((reply) => {
        if (!live) return;
        setCpr(reply);
        setCprError('');
      })
      .catch((err: unknown) => {
        if (live) setCprError(errorMessage(err, 'Unable to load the CPR levels'));
      });
    return () => {
      live = false;
    };
  }, [spot, instrument.underlying]);

  useEffect(() => {
    chart?.setLevels(spot ? cprLevels(cpr) : []);
  }, [chart, cpr, spot]);

  const levels = spot ? cprLevels(cpr) : [];
  const title = chartTitle(instrument);
  return (
    <section className="instrument-chart" aria-label={`${title} chart`}>
      <div className="chart-toolbar">
        <h3 className="chart-title">{title}</h3>
        <TimeFrameButtons frames={TIME_FRAMES} value={frame} onChange={setFrame} />
        <span className="muted small" aria-live="polite">
          {loading ? 'Loading history…' : `${count} ${minutes === 0 ? 'ticks' : 'candles'}`}
        </span>
      </div>
      {error && (
        <p role="alert" className="chart-error">
          {error}
        </p>
      )}
      {spot && (
        <p className="muted small cpr-legend">
          {cprError
            ? cprError
            : cpr?.cpr
              ? `CPR from ${cpr.source_date ?? 'the previous session'}: ${levels.map((l) => `${l.title} ${l.price.toFixed(2)}`).join(' · ')}`
              : cpr
                ? (cpr.message ?? 'No previous trading-day candle available')
                : 'Loading CPR levels…'}
        </p>
      )}
      <div ref={container} className="chart-canvas" data-testid="chart-canvas" />
    </section>
  );
}
