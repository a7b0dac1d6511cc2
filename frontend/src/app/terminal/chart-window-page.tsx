import { useCallback, useEffect, useMemo, useRef } from 'react';
import { currentWindowLabel, isDesktop } from '@/shared/bridge/bridge';
import { ChartTradingBar } from '@/terminal/charts/chart-trading-bar';
import { ChartWorkspace } from '@/terminal/charts/chart-views';
import { startWorkspaceReceiver, type WorkspaceReceiver } from '@/terminal/charts/chart-windows';
import { newUuid, OWNER_ID_PATTERN } from '@/terminal/charts/ids';
import { parseChartInstrument, type ChartInstrument } from '@/terminal/charts/instrument';
import { openChartWithToast } from '@/terminal/charts/open-chart-action';
import { useChartWindowBridge } from '@/terminal/charts/use-chart-window-bridge';

/** The detached chart window: a workspace of chart tabs, fed by open requests of other windows. */
export function ChartWindowPage() {
  const params = useMemo(() => new URLSearchParams(window.location.search), []);
  const initial = useMemo(
    () =>
      parseChartInstrument({
        instrumentId: params.get('instrumentId') ?? undefined,
        underlying: params.get('underlying') ?? undefined,
        optionType: params.get('optionType') ?? undefined,
        strike: params.get('strike') ?? undefined,
      }),
    [params],
  );
  const ownerId = params.get('ownerId') ?? '';
  const ownerTarget = params.get('ownerTarget') ?? '';
  // In a browser every window's label is "main", so the window names itself.
  const windowId = useMemo(() => (isDesktop() ? currentWindowLabel() : `chart-${newUuid()}`), []);
  useChartWindowBridge(ownerId, ownerTarget, windowId);

  const adders = useRef(new Set<(i: ChartInstrument) => void>());
  const receiver = useRef<WorkspaceReceiver | null>(null);
  useEffect(() => {
    if (!OWNER_ID_PATTERN.test(ownerId)) return;
    const r = startWorkspaceReceiver({
      ownerId,
      windowId,
      onOpen: (instrument) => {
        if (adders.current.size === 0) throw new Error('The chart workspace is not ready');
        for (const add of adders.current) add(instrument);
      },
    });
    receiver.current = r;
    return () => {
      r.dispose();
      receiver.current = null;
    };
  }, [ownerId, windowId]);

  const subscribeOpen = useCallback((add: (i: ChartInstrument) => void) => {
    adders.current.add(add);
    return () => {
      adders.current.delete(add);
    };
  }, []);

  if (!initial) {
    return (
      <main className="centered-page">
        <section className="card">
          <h1>Chart window</h1>
          <p role="alert">This chart window&apos;s address names no valid instrument.</p>
        </section>
      </main>
    );
  }
  return (
    <main className="chart-window">
      <ChartTradingBar instrument={initial} />
      <ChartWorkspace
        initial={initial}
        subscribeOpen={subscribeOpen}
        onNewWindow={(i) => void openChartWithToast(i, 'window')}
      />
    </main>
  );
}
