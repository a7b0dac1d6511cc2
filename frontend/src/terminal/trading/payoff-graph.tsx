import { createOptionsChart, LineSeries, LineStyle, type IChartApiBase, type ISeriesApi } from 'lightweight-charts';
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorMessage } from '@/shared/api/client';
import { formatMoney } from '@/shared/lib/format-india';
import { useOrders } from '@/shared/stores/orders';
import { useTheme } from '@/shared/theme/theme-store';
import { Button } from '@/shared/ui/button';
import { getPayoff } from '@/terminal/api/get-payoff';
import type { Payoff, PayoffPoint } from '@/terminal/api/replies';
import { chartColors, chartOptions } from '@/terminal/trading/chart-theme';

// The payoff of the open positions in one underlying and expiry: profit and loss at expiry and
// today against the underlying's price, on a chart whose horizontal axis is price.

// The chart needs strictly ascending prices; the points arrive sorted, a repeated price is dropped.
export function toLine(points: readonly PayoffPoint[]) {
  const out: { time: number; value: number }[] = [];
  for (const p of points) if (out.length === 0 || p.price > out[out.length - 1]!.time) out.push({ time: p.price, value: p.pnl });
  return out;
}

export function PayoffGraph({ underlying, expiry }: { underlying: string; expiry: string | null }) {
  const [payoff, setPayoff] = useState<Payoff | null>(null);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(true);
  const revision = useOrders((s) => s.positionsRevision);
  const positionCount = useOrders((s) => s.positions.length);
  const request = useRef(0);

  const load = useCallback(async () => {
    const id = ++request.current;
    setLoading(true);
    try {
      const p = await getPayoff(underlying, expiry);
      if (id !== request.current) return;
      setPayoff(p);
      setError('');
    } catch (err) {
      if (id === request.current) setError(errorMessage(err, 'Unable to load the payoff graph.'));
    } finally {
      if (id === request.current) setLoading(false);
    }
  }, [underlying, expiry]);

  useEffect(() => {
    // Loading the payoff is this effect's synchronisation with the back end.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    void load();
    return () => {
      request.current += 1;
    };
  }, [load, revision, positionCount]);

  const empty = payoff !== null && payoff.expiryPayoff.length === 0;
  return (
    <div className="payoff">
      <div className="chart-toolbar">
        <span>
          Payoff {underlying}
          {payoff?.expiry ? ` ${payoff.expiry}` : ''}
        </span>
        {payoff?.spot != null && <span className="muted">Spot {payoff.spot.toFixed(2)}</span>}
        {payoff?.bookedPnl != null && <span className="muted">Booked {formatMoney(payoff.bookedPnl)}</span>}
        <Button size="sm" variant="outline" disabled={loading} onClick={() => void load()}>
          Refresh payoff
        </Button>
      </div>
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
      {payoff?.warnings.map((w) => (
        <p key={w} className="muted small">
          {w}
        </p>
      ))}
      {empty && <p className="muted">No open positions in {underlying} to draw.</p>}
      {payoff && !empty && <PayoffPlot payoff={payoff} />}
      {!payoff && loading && <p className="muted">Loading payoff…</p>}
    </div>
  );
}

function PayoffPlot({ payoff }: { payoff: Payoff }) {
  const host = useRef<HTMLDivElement>(null);
  const chart = useRef<{ api: IChartApiBase<number>; expiry: ISeriesApi<'Line', number>; today: ISeriesApi<'Line', number> } | null>(
    null,
  );
  const theme = useTheme((s) => s.resolved);

  useEffect(() => {
    if (!host.current) return;
    const c = chartColors(theme);
    const api = createOptionsChart(host.current, chartOptions(theme));
    const expiry = api.addSeries(LineSeries, { color: c.profit, lineWidth: 2, title: 'At expiry' });
    const today = api.addSeries(LineSeries, { color: c.today, lineWidth: 1, lineStyle: LineStyle.Dashed, title: 'Today' });
    expiry.createPriceLine({ price: 0, color: c.text, lineWidth: 1, lineStyle: LineStyle.Dotted, axisLabelVisible: false });
    chart.current = { api, expiry, today };
    return () => {
      chart.current = null;
      api.remove();
    };
  }, [theme]);

  useEffect(() => {
    const c = chart.current;
    if (!c) return;
    c.expiry.setData(toLine(payoff.expiryPayoff));
    c.today.setData(toLine(payoff.todayPayoff));
    c.api.timeScale().fitContent();
  }, [payoff, theme]);

  return <div ref={host} className="chart-host" data-testid="payoff-chart" />;
}
