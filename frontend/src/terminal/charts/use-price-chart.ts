import { useEffect, useRef, useState } from 'react';
import { useTheme } from '@/shared/theme/theme-store';
import { createPriceChart, type PriceChart, type SeriesKind } from '@/terminal/charts/price-chart';

/**
 * Creates the chart once per series kind and theme, removes it on unmount; the caller feeds it
 * through the returned handle (history with set, each tick with update), never by re-rendering.
 */
export function usePriceChart(kind: SeriesKind) {
  const container = useRef<HTMLDivElement | null>(null);
  const theme = useTheme((s) => s.resolved);
  const [chart, setChart] = useState<PriceChart | null>(null);
  useEffect(() => {
    const el = container.current;
    if (!el) return;
    const made = createPriceChart(el, kind, theme);
    // The chart exists only once its element does; handing it on re-runs the feeding effects.
    setChart(made);
    return () => {
      setChart(null);
      made.remove();
    };
  }, [kind, theme]);
  return { container, chart };
}
