import { BaselineSeries, createChart, type IChartApi, type ISeriesApi, type UTCTimestamp } from 'lightweight-charts';
import { useEffect, useRef, useState } from 'react';
import { formatMoney } from '@/shared/lib/format-india';
import { useTheme } from '@/shared/theme/theme-store';
import { chartColors, chartOptions, toChartTime } from '@/terminal/trading/chart-theme';
import { bucketSamples, mtmSampler, type MtmSampler } from '@/terminal/trading/mtm-sampler';

// The account's MTM over the session, one point per time frame, drawn from the sampler.

export const MTM_TIME_FRAMES = [
  ['1s', 1],
  ['5s', 5],
  ['1m', 60],
  ['5m', 300],
] as const;
type Frame = (typeof MTM_TIME_FRAMES)[number][0];

const point = (s: { time: number; value: number }) => ({ time: toChartTime(s.time) as UTCTimestamp, value: s.value });

export function MtmChart({ sampler = mtmSampler }: { sampler?: MtmSampler }) {
  const [frame, setFrame] = useState<Frame>('1s');
  const seconds = MTM_TIME_FRAMES.find(([f]) => f === frame)![1];
  const host = useRef<HTMLDivElement>(null);
  const theme = useTheme((s) => s.resolved);
  const [last, setLast] = useState<number | null>(() => sampler.samples().at(-1)?.value ?? null);

  useEffect(() => {
    if (!host.current) return;
    const c = chartColors(theme);
    const api: IChartApi = createChart(host.current, {
      ...chartOptions(theme),
      timeScale: { timeVisible: true, secondsVisible: seconds < 60 },
    });
    const series: ISeriesApi<'Baseline'> = api.addSeries(BaselineSeries, {
      baseValue: { type: 'price', price: 0 },
      topLineColor: c.profit,
      bottomLineColor: c.loss,
    });
    series.setData(bucketSamples(sampler.samples(), seconds).map(point));
    const off = sampler.subscribe((s) => {
      const time = s.time - (s.time % seconds);
      // Samples come in time order, so the bucket is the last bar or a later one.
      series.update(point({ time, value: s.value }));
      setLast(s.value);
    });
    return () => {
      off();
      api.remove();
    };
  }, [theme, seconds, sampler]);

  return (
    <div className="mtm-chart">
      <div className="chart-toolbar" role="group" aria-label="MTM time frame">
        {MTM_TIME_FRAMES.map(([f]) => (
          <button
            key={f}
            type="button"
            className={`seg${f === frame ? ' seg-on' : ''}`}
            aria-pressed={f === frame}
            onClick={() => setFrame(f)}
          >
            {f}
          </button>
        ))}
        <span className={last !== null && last < 0 ? 'loss' : 'profit'}>MTM {formatMoney(last)}</span>
      </div>
      {sampler.samples().length === 0 && last === null && <p className="muted">MTM appears here once positions are open.</p>}
      <div ref={host} className="chart-host" data-testid="mtm-chart" />
    </div>
  );
}
