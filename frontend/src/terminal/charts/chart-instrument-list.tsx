import { useEffect, useState } from 'react';
import { errorMessage } from '@/shared/api/client';
import { isRecord } from '@/shared/lib/storage';
import { useMarketSocket } from '@/shared/ws/use-sockets';
import { getChartInstruments, type SpotInstrument } from '@/terminal/charts/api/get-chart-instruments';

/** The index instruments a spot chart can show; read again after every master generation. */
export function useChartInstruments(): { instruments: SpotInstrument[]; error: string } {
  const [instruments, setInstruments] = useState<SpotInstrument[]>([]);
  const [error, setError] = useState('');
  const subscribe = useMarketSocket();
  const [generation, setGeneration] = useState(0);

  useEffect(
    () =>
      subscribe('master_generation', (d) => {
        if (!isRecord(d) || d.success !== false) setGeneration((g) => g + 1);
      }),
    [subscribe],
  );

  useEffect(() => {
    let live = true;
    getChartInstruments()
      .then((list) => {
        if (!live) return;
        setInstruments(list);
        setError('');
      })
      .catch((err: unknown) => {
        if (live) setError(errorMessage(err, 'Unable to load the chart instruments'));
      });
    return () => {
      live = false;
    };
  }, [generation]);

  return { instruments, error };
}

/** The spot chart buttons: one per index instrument of the master. */
export function ChartInstrumentList({ onOpen }: { onOpen: (instrument: SpotInstrument) => void }) {
  const { instruments, error } = useChartInstruments();
  if (error) return <span className="muted small">{error}</span>;
  return (
    <div role="group" aria-label="Spot charts" className="chart-instrument-list">
      {instruments.map((i) => (
        <button key={i.instrumentId} type="button" className="btn btn-outline btn-sm" onClick={() => onOpen(i)}>
          {i.underlying} chart
        </button>
      ))}
    </div>
  );
}
