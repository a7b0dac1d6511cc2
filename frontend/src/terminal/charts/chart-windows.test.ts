import type { ChartChannel } from '@/terminal/charts/channels';
import {
  chartWindowUrl,
  deliveredKey,
  deliverToChartWindow,
  liveChartWindows,
  openChart,
  registryKey,
  startWorkspaceReceiver,
} from '@/terminal/charts/chart-windows';
import { parseChartInstrument, type ChartInstrument } from '@/terminal/charts/instrument';
import { installFakeBridge } from '@/testing/fake-bridge';

const nifty: ChartInstrument = { instrumentId: 256265, underlying: 'NIFTY', optionType: 'SPOT', strike: 'SPOT' };
const call: ChartInstrument = { instrumentId: 12345, underlying: 'NIFTY', optionType: 'CE', strike: 24000 };

function bus() {
  const parties = new Map<string, (m: unknown) => void>();
  const channel = (own: string, onMessage: (m: unknown) => void): ChartChannel => {
    parties.set(own, onMessage);
    return {
      send(to, message) {
        const t = parties.get(to);
        if (t) queueMicrotask(() => t(structuredClone(message)));
      },
      close: () => parties.delete(own),
    };
  };
  return { channel };
}

describe('parseChartInstrument', () => {
  it.each([
    [{ instrumentId: '256265', underlying: ' NIFTY ', optionType: 'SPOT', strike: 'SPOT' }, nifty],
    [{ instrumentId: 12345, underlying: 'NIFTY', optionType: 'CE', strike: '24000' }, call],
    [{ instrumentId: 0, underlying: 'NIFTY', optionType: 'CE', strike: 1 }, null],
    [{ instrumentId: 1.5, underlying: 'NIFTY', optionType: 'CE', strike: 1 }, null],
    [{ instrumentId: 1, underlying: '  ', optionType: 'CE', strike: 1 }, null],
    [{ instrumentId: 1, underlying: 'NIFTY', optionType: 'FUT', strike: 1 }, null],
    [{ instrumentId: 1, underlying: 'NIFTY', optionType: 'SPOT', strike: 100 }, null],
    [{ instrumentId: 1, underlying: 'NIFTY', optionType: 'PE', strike: -5 }, null],
    [{ instrumentId: 1, underlying: 'NIFTY', optionType: 'PE', strike: 'SPOT' }, null],
  ])('%j', (raw, expected) => {
    expect(parseChartInstrument(raw)).toEqual(expected);
  });
});

describe('opening a chart', () => {
  it('builds the chart window address with its keys in order', () => {
    expect(chartWindowUrl(call, 'own-1', 'main', 'chart-9')).toBe(
      '/chart-window?instrumentId=12345&underlying=NIFTY&optionType=CE&strike=24000&ownerId=own-1&ownerTarget=main&workspaceId=chart-9',
    );
  });

  it('asks the shell for a 1200 x 800 chart window with a chart- label', async () => {
    const created: unknown[] = [];
    installFakeBridge({});
    window.__HALVEX__ = {
      ...window.__HALVEX__!,
      createWindow: async (label, options) => {
        created.push({ label, options });
      },
    };
    await openChart(call, 'window');
    expect(created).toEqual([
      {
        label: expect.stringMatching(/^chart-[0-9a-f-]{36}$/),
        options: expect.objectContaining({
          url: expect.stringMatching(/^\/chart-window\?instrumentId=12345&underlying=NIFTY&optionType=CE&strike=24000&ownerId=[0-9a-f-]+&ownerTarget=main&workspaceId=chart-/),
          title: 'Chart - NIFTY 24000',
          width: 1200,
          height: 800,
          minWidth: 600,
          minHeight: 400,
        }),
      },
    ]);
  });

  it('fails with the shell\'s refusal as "Failed to create chart window"', async () => {
    installFakeBridge({});
    window.__HALVEX__ = { ...window.__HALVEX__!, createWindow: () => Promise.reject(new Error('invalid window size')) };
    await expect(openChart(nifty)).rejects.toThrow('Failed to create chart window');
  });

  it('says to allow pop-ups when a browser blocks the window', async () => {
    vi.spyOn(window, 'open').mockReturnValue(null);
    await expect(openChart(nifty)).rejects.toThrow('Allow pop-ups to open a chart window');
  });
});

describe('handing a chart to an open window', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('goes to the second window when the most recently focused one does not answer within 800 ms', async () => {
    const b = bus();
    const added: ChartInstrument[] = [];
    const now = Date.now();
    window.localStorage.setItem(registryKey('own', 'chart-a'), JSON.stringify({ ownerId: 'own', windowId: 'chart-a', focusedAt: now, heartbeat: now }));
    const second = startWorkspaceReceiver({ ownerId: 'own', windowId: 'chart-b', onOpen: (i) => added.push(i), channel: b.channel });
    // chart-b registered itself earlier than chart-a was focused.
    window.localStorage.setItem(registryKey('own', 'chart-b'), JSON.stringify({ ownerId: 'own', windowId: 'chart-b', focusedAt: now - 10, heartbeat: now }));
    expect(liveChartWindows('own')).toEqual(['chart-a', 'chart-b']);
    const delivered = deliverToChartWindow(call, 'own', 'main', { channel: b.channel });
    await vi.advanceTimersByTimeAsync(900);
    await expect(delivered).resolves.toBe(true);
    expect(added).toEqual([call]);
    second.dispose();
    expect(window.localStorage.getItem(registryKey('own', 'chart-b'))).toBeNull();
  });

  it('finds no window when every entry is stale, and a window takes a request only once', async () => {
    const b = bus();
    const old = Date.now() - 31_000;
    window.localStorage.setItem(registryKey('own', 'chart-a'), JSON.stringify({ ownerId: 'own', windowId: 'chart-a', focusedAt: old, heartbeat: old }));
    await expect(deliverToChartWindow(call, 'own', 'main', { channel: b.channel })).resolves.toBe(false);

    const added: ChartInstrument[] = [];
    const r = startWorkspaceReceiver({ ownerId: 'own', windowId: 'chart-c', onOpen: (i) => added.push(i), channel: b.channel });
    const replies: unknown[] = [];
    const opener = b.channel('main', (m) => replies.push(m));
    const open = { type: 'open', ownerId: 'own', requestId: 'req-1', sender: 'main', instrument: nifty, deadline: Date.now() + 800 };
    opener.send('chart-c', open);
    opener.send('chart-c', open);
    opener.send('chart-c', { ...open, requestId: 'req-2', deadline: Date.now() - 1 });
    opener.send('chart-c', { ...open, requestId: 'req-3', instrument: { ...nifty, optionType: 'FUT' } });
    await vi.advanceTimersByTimeAsync(0);
    expect(added).toEqual([nifty]);
    expect(replies).toEqual([
      { type: 'opened', ownerId: 'own', requestId: 'req-1', sender: 'chart-c' },
      { type: 'opened', ownerId: 'own', requestId: 'req-1', sender: 'chart-c' },
    ]);
    expect(JSON.parse(window.localStorage.getItem(deliveredKey('own', 'req-1'))!)).toMatchObject({ windowId: 'chart-c' });
    r.dispose();
    expect(window.localStorage.getItem(deliveredKey('own', 'req-1'))).toBeNull();
  });

  it('opens a new window in tab mode when no chart window is alive', async () => {
    vi.useRealTimers();
    const open = vi.spyOn(window, 'open').mockReturnValue({} as Window);
    await openChart(nifty, 'tab');
    expect(open).toHaveBeenCalledWith(expect.stringMatching(/^\/chart-window\?/), expect.stringMatching(/^chart-/), 'width=1200,height=800');
  });
});
