import {
  CandlestickSeries,
  ColorType,
  createChart,
  LineSeries,
  LineStyle,
  type IChartApi,
  type IPriceLine,
  type ISeriesApi,
  type UTCTimestamp,
} from 'lightweight-charts';

// The one module that talks to the chart library: one chart with one series (candles or a line)
// and horizontal price lines. Times are seconds already shifted to Indian time (chartSeconds).

export interface Bar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
}

export interface LinePoint {
  time: number;
  value: number;
}

export interface PriceLevel {
  title: string;
  price: number;
}

export type SeriesKind = 'candles' | 'line';
export type ChartTheme = 'dark' | 'light';

export interface PriceChart {
  setBars(bars: Bar[]): void;
  updateBar(bar: Bar): void;
  setPoints(points: LinePoint[]): void;
  updatePoint(point: LinePoint): void;
  setLevels(levels: PriceLevel[]): void;
  remove(): void;
}

const PALETTE: Record<ChartTheme, { background: string; text: string; grid: string; up: string; down: string; line: string; level: string }> = {
  dark: { background: '#0f1115', text: '#d4d7de', grid: '#242833', up: '#26a69a', down: '#ef5350', line: '#4f8cff', level: '#e0a526' },
  light: { background: '#ffffff', text: '#1f2430', grid: '#e6e8ee', up: '#0f7a6e', down: '#c62828', line: '#1f5fd1', level: '#9a6b00' },
};

const ts = (t: number) => t as UTCTimestamp;

export function createPriceChart(container: HTMLElement, kind: SeriesKind, theme: ChartTheme): PriceChart {
  const p = PALETTE[theme];
  const chart: IChartApi = createChart(container, {
    autoSize: true,
    layout: { background: { type: ColorType.Solid, color: p.background }, textColor: p.text },
    grid: { vertLines: { color: p.grid }, horzLines: { color: p.grid } },
    timeScale: { timeVisible: true, secondsVisible: kind === 'line' },
  });
  const series: ISeriesApi<'Candlestick'> | ISeriesApi<'Line'> =
    kind === 'candles'
      ? chart.addSeries(CandlestickSeries, {
          upColor: p.up,
          downColor: p.down,
          borderUpColor: p.up,
          borderDownColor: p.down,
          wickUpColor: p.up,
          wickDownColor: p.down,
        })
      : chart.addSeries(LineSeries, { color: p.line, lineWidth: 2 });
  let lines: IPriceLine[] = [];
  const candles = () => series as ISeriesApi<'Candlestick'>;
  const line = () => series as ISeriesApi<'Line'>;
  return {
    setBars: (bars) => candles().setData(bars.map((b) => ({ ...b, time: ts(b.time) }))),
    updateBar: (b) => candles().update({ ...b, time: ts(b.time) }),
    setPoints: (points) => line().setData(points.map((q) => ({ time: ts(q.time), value: q.value }))),
    updatePoint: (q) => line().update({ time: ts(q.time), value: q.value }),
    setLevels(levels) {
      for (const l of lines) series.removePriceLine(l);
      lines = levels.map((l) =>
        series.createPriceLine({
          price: l.price,
          title: l.title,
          color: p.level,
          lineWidth: 1,
          lineStyle: l.title === 'PP' ? LineStyle.Solid : LineStyle.Dashed,
          axisLabelVisible: true,
        }),
      );
    },
    remove: () => chart.remove(),
  };
}
