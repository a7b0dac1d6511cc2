import { ColorType, type DeepPartial, type ChartOptions } from 'lightweight-charts';
import type { ResolvedTheme } from '@/shared/theme/theme-store';

// Colours of the trading charts in each theme; text colours meet 4.5:1 on their background.

export function chartColors(theme: ResolvedTheme) {
  return theme === 'dark'
    ? { background: '#171b21', text: '#c9d1db', grid: '#252b33', profit: '#4cc27f', loss: '#ff6b6b', today: '#6ea0ff' }
    : { background: '#ffffff', text: '#2b3139', grid: '#eceff3', profit: '#1f7a43', loss: '#c93a3a', today: '#2f6fec' };
}

export function chartOptions(theme: ResolvedTheme): DeepPartial<ChartOptions> {
  const c = chartColors(theme);
  return {
    autoSize: true,
    layout: { background: { type: ColorType.Solid, color: c.background }, textColor: c.text },
    grid: { vertLines: { color: c.grid }, horzLines: { color: c.grid } },
  };
}

/** Chart times are UTC seconds; the axis shows Indian time, so every time is shifted once here. */
export const IST_OFFSET_S = 19_800;
export function toChartTime(utcSeconds: number): number {
  return utcSeconds + IST_OFFSET_S;
}
