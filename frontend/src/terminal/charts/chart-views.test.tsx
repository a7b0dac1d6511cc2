import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { resetBrokerConnectionForTests, setBrokerConnection } from '@/shared/api/broker-connection';
import { ToastHost } from '@/shared/notifications/toast';
import { FakeWebSocket } from '@/testing/fake-websocket';
import { installFakeBridge } from '@/testing/fake-bridge';
import { ChartInstrumentList } from '@/terminal/charts/chart-instrument-list';
import { AtmStraddleChart, TradeTabChart } from '@/terminal/charts/chart-views';

const drawn = vi.hoisted(() => ({ points: [] as unknown[], updates: [] as unknown[] }));
vi.mock('@/terminal/charts/price-chart', () => ({
  createPriceChart: () => ({
    setBars: () => {},
    updateBar: () => {},
    setPoints: (p: unknown[]) => drawn.points.splice(0, drawn.points.length, ...p),
    updatePoint: (p: unknown) => drawn.updates.push(p),
    setLevels: () => {},
    remove: () => {},
  }),
}));

const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
const replies = new Map<string, () => Response>();
const asked: string[] = [];

beforeEach(() => {
  drawn.points.length = 0;
  drawn.updates.length = 0;
  replies.clear();
  asked.length = 0;
  resetBrokerConnectionForTests();
  setBrokerConnection('zerodha', { port: 4100, token: 't' });
  vi.spyOn(console, 'error').mockImplementation(() => {});
  FakeWebSocket.install();
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      const path = new URL(url).pathname;
      asked.push(path);
      return (replies.get(path) ?? (() => json({ success: true, data: [] })))();
    }),
  );
});

const marketSocket = () => FakeWebSocket.instances.find((s) => s.url.includes('/ws/market'))!;

describe('AtmStraddleChart', () => {
  it('draws the day in 1 s buckets, then each live value of its chain only', async () => {
    replies.set('/api/market/atm-straddle/history', () =>
      json({
        success: true,
        points: [
          { underlying: 'NIFTY', expiry: '2026-12-24', strike: 24000, time: '2026-12-16T09:15:00.200+05:30', value: 210.5 },
          { underlying: 'NIFTY', expiry: '2026-12-24', strike: 24000, time: '2026-12-16T09:15:00.900+05:30', value: 211 },
          { underlying: 'NIFTY', expiry: '2026-12-24', strike: 24050, time: '2026-12-16T09:15:02.000+05:30', value: 212.25 },
        ],
      }),
    );
    render(<AtmStraddleChart underlying="NIFTY" expiry="2026-12-24" />);
    expect(await screen.findByText('212.25 at 24050')).toBeInTheDocument();
    expect(drawn.points).toEqual([
      { time: Date.UTC(2026, 11, 16, 9, 15, 0) / 1000, value: 211 },
      { time: Date.UTC(2026, 11, 16, 9, 15, 2) / 1000, value: 212.25 },
    ]);
    const ws = marketSocket();
    act(() => {
      ws.serverOpen();
      ws.serverSend({ event: 'atm_straddle_update', data: { underlying: 'BANKNIFTY', expiry: '2026-12-24', strike: 52000, time: '2026-12-16T09:15:03+05:30', value: 500 } });
      ws.serverSend({ event: 'atm_straddle_update', data: { underlying: 'NIFTY', expiry: '2026-12-24', strike: 24050, time: '2026-12-16T09:15:03+05:30', value: 213 } });
    });
    expect(drawn.updates).toEqual([{ time: Date.UTC(2026, 11, 16, 9, 15, 3) / 1000, value: 213 }]);
    expect(screen.getByText('213.00 at 24050')).toBeInTheDocument();
  });

  it('shows a refused history as an error beside the chart', async () => {
    replies.set('/api/market/atm-straddle/history', () => json({ success: false, error: 'Kite login required', error_type: null }, 401));
    render(<AtmStraddleChart underlying="NIFTY" expiry="2026-12-24" />);
    expect(await screen.findByRole('alert')).toHaveTextContent('Kite login required');
  });
});

describe('TradeTabChart', () => {
  it('asks for an instrument when none is chosen', () => {
    render(<TradeTabChart instrument={null} />);
    expect(screen.getByText('Choose an instrument in the option chain or the top bar to chart it.')).toBeInTheDocument();
  });

  it('shows a failed new window as an error toast with its text', async () => {
    installFakeBridge({});
    window.__HALVEX__ = { ...window.__HALVEX__!, createWindow: () => Promise.reject(new Error('no display')) };
    render(
      <>
        <ToastHost />
        <TradeTabChart instrument={{ instrument_token: 9001, name: 'NIFTY', instrument_type: 'CE', strike: 24000 }} />
      </>,
    );
    expect(screen.getByRole('region', { name: 'NIFTY 24000 CE chart' })).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Open in new window' }));
    expect(await screen.findByText('Failed to create chart window')).toBeInTheDocument();
  });
});

describe('ChartInstrumentList', () => {
  it('offers a spot chart per index and reads the list again after a master generation', async () => {
    let list = [{ instrumentId: 256265, underlying: 'NIFTY', optionType: 'SPOT', strike: 'SPOT' }];
    replies.set('/api/market/chart/instruments', () => json({ spot_instruments: list }));
    const onOpen = vi.fn();
    render(<ChartInstrumentList onOpen={onOpen} />);
    await userEvent.click(await screen.findByRole('button', { name: 'NIFTY chart' }));
    expect(onOpen).toHaveBeenCalledWith(list[0]);
    list = [...list, { instrumentId: 260105, underlying: 'BANKNIFTY', optionType: 'SPOT', strike: 'SPOT' }];
    const ws = marketSocket();
    act(() => {
      ws.serverOpen();
      ws.serverSend({ event: 'master_generation', data: { success: true, count: 422 } });
    });
    expect(await screen.findByRole('button', { name: 'BANKNIFTY chart' })).toBeInTheDocument();
    await waitFor(() => expect(asked.filter((p) => p === '/api/market/chart/instruments')).toHaveLength(2));
  });

  it('says so when the list reply is malformed', async () => {
    replies.set('/api/market/chart/instruments', () => json({ spot_instruments: [{ instrumentId: 'x' }] }));
    render(<ChartInstrumentList onOpen={() => {}} />);
    expect(await screen.findByText("The local API's chart instruments reply was malformed.")).toBeInTheDocument();
  });
});
