import { errorMessage } from '@/shared/api/client';
import { notify } from '@/shared/notifications/notify';
import { openChart, type OpenMode } from '@/terminal/charts/chart-windows';
import type { ChartInstrument } from '@/terminal/charts/instrument';

/** Opens the chart as the chart views offer it; a failure is an error toast (tab mode offers a new window). */
export async function openChartWithToast(instrument: ChartInstrument, mode: OpenMode): Promise<void> {
  try {
    await openChart(instrument, mode);
  } catch (err) {
    if (mode === 'tab') {
      notify(errorMessage(err, 'Unable to open chart tab'), 'error', {
        action: { label: 'New Window', onClick: () => void openChartWithToast(instrument, 'window') },
      });
    } else {
      notify(errorMessage(err, 'Unable to open chart window'), 'error');
    }
  }
}
