import { act, render, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { resetBrokerConnectionForTests, setBrokerConnection } from '@/shared/api/broker-connection';
import { createOptionChainViewStore, normalizeOptionChainView } from '@/shared/settings/option-chain-view';
import { SettingsProvider, useSettings } from '@/shared/settings/settings-provider';
import {
  defaultTradingSettings,
  normalizeTradingSettings,
  roundToLotSize,
  TOP_BAR_LEFT,
} from '@/shared/settings/trading-settings';

describe('normalizeTradingSettings', () => {
  it.each([
    [{ triggerTicks: '25' }, (s: ReturnType<typeof normalizeTradingSettings>) => s.triggerTicks, 20],
    [{ triggerTicks: 'abc' }, (s: ReturnType<typeof normalizeTradingSettings>) => s.triggerTicks, 1],
    [{ triggerTicks: 0 }, (s: ReturnType<typeof normalizeTradingSettings>) => s.triggerTicks, 1],
    [{ triggerTicks: -4 }, (s: ReturnType<typeof normalizeTradingSettings>) => s.triggerTicks, 1],
    [{ triggerTicks: 7.9 }, (s: ReturnType<typeof normalizeTradingSettings>) => s.triggerTicks, 7],
    [{ marketProtection: { enabled: true, percentage: 0 } }, (s: ReturnType<typeof normalizeTradingSettings>) => s.marketProtection, { enabled: true, percentage: 5 }],
    [{ marketProtection: { enabled: true, percentage: 0.05 } }, (s: ReturnType<typeof normalizeTradingSettings>) => s.marketProtection.percentage, 0.1],
    [{ marketProtection: { percentage: '12' } }, (s: ReturnType<typeof normalizeTradingSettings>) => s.marketProtection, { enabled: false, percentage: 10 }],
    [{ freezeLimits: { NIFTY: 1800 } }, (s: ReturnType<typeof normalizeTradingSettings>) => [s.freezeLimits.NIFTY, s.freezeLimits.SENSEX], [1800, 1000]],
    [{ autoHedge: { strikeDistance: { BANKNIFTY: 3 } } }, (s: ReturnType<typeof normalizeTradingSettings>) => [s.autoHedge.enabled, s.autoHedge.strikeDistance.BANKNIFTY, s.autoHedge.strikeDistance.NIFTY], [false, 3, 5]],
    [{ spotDisplayMode: 'weird' }, (s: ReturnType<typeof normalizeTradingSettings>) => s.spotDisplayMode, 'custom'],
    [{ customSpotKeys: ['nifty', '', 3, 'vix'] }, (s: ReturnType<typeof normalizeTradingSettings>) => s.customSpotKeys, ['nifty', 'vix']],
    [{ customSpotKeys: 'nifty' }, (s: ReturnType<typeof normalizeTradingSettings>) => s.customSpotKeys, ['nifty', 'sensex', 'vix']],
    [{ trailingSL: { ratio: '1:4' } }, (s: ReturnType<typeof normalizeTradingSettings>) => s.trailingSL, { mode: 'profit', ratio: '1:4' }],
    [{ somethingNew: 1 }, (s: ReturnType<typeof normalizeTradingSettings>) => s.somethingNew, 1],
    [{ maxQuantityPerOrder: 'x' }, (s: ReturnType<typeof normalizeTradingSettings>) => s.maxQuantityPerOrder, 'x'],
  ] as const)('%j', (stored, pick, expected) => {
    expect(pick(normalizeTradingSettings(stored))).toEqual(expected);
  });

  it('keeps stored top-bar items of each side in order and appends the missing defaults', () => {
    const s = normalizeTradingSettings({ topBarLayout: { left: ['logs', 'expiry', 'quantity'], right: 'x' } });
    expect(s.topBarLayout.left).toEqual([
      'expiry',
      'quantity',
      ...TOP_BAR_LEFT.filter((id) => id !== 'expiry' && id !== 'quantity'),
    ]);
    expect(s.topBarLayout.right).toEqual(['settings', 'notifications', 'logs']);
  });

  it.each([
    [97, 'NIFTY', 65],
    [98, 'NIFTY', 130],
    [30, 'SENSEX', 40],
    [10, 'UNKNOWN', 0],
    [100, 'UNKNOWN', 130],
  ])('rounds %i %s to %i', (q, index, expected) => {
    expect(roundToLotSize(defaultTradingSettings(), q, index)).toBe(expected);
  });
});

describe('option chain view', () => {
  it('normalises views, greeks and pairing', () => {
    expect(
      normalizeOptionChainView({
        displayView: 'greek',
        enabledViews: { greek: false },
        selectedGreeks: { straddle: ['delta', 'bogus'], strangle: [] },
        stranglePairingMode: 'nearest',
      }),
    ).toEqual({
      displayView: 'ltp',
      enabledViews: { ltp: true, greek: false, oi: true },
      selectedGreeks: { straddle: ['delta'], strangle: ['iv', 'delta', 'gamma', 'theta', 'vega', 'rho'] },
      stranglePairingMode: 'distance',
    });
  });

  it('moves off a view that becomes disabled and notifies only on real changes', () => {
    const store = createOptionChainViewStore();
    const seen = vi.fn();
    store.subscribe(seen);
    store.setDisplayView('oi');
    store.setEnabledViews({ ltp: false, oi: false });
    expect(store.getState().displayView).toBe('greek');
    store.setDisplayView('oi'); // not enabled: ignored
    store.setEnabledViews({ ltp: false });
    expect(seen).toHaveBeenCalledTimes(2);
  });
});

describe('SettingsProvider', () => {
  const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } });
  let accountUser = 'A1';
  beforeEach(() => {
    vi.useFakeTimers();
    resetBrokerConnectionForTests();
    accountUser = 'A1';
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => json({ success: true, account_type: 'client', user_id: accountUser, account: { user_id: accountUser } })),
    );
  });
  afterEach(() => vi.useRealTimers());

  function mount(userId: string | null, viewStore = createOptionChainViewStore()) {
    const wrapper = ({ children, uid }: { children: ReactNode; uid?: string | null }) => (
      <SettingsProvider authenticatedUserId={uid === undefined ? userId : uid} viewStore={viewStore}>
        {children}
      </SettingsProvider>
    );
    return { ...renderHook(() => useSettings(), { wrapper }), viewStore };
  }

  it('fails outside the provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useSettings())).toThrow('useSettings must be used within a SettingsProvider');
  });

  it('loads the broker-scoped key merged with the defaults and saves 500 ms after the last change', async () => {
    setBrokerConnection('kotak', { port: 1, token: 't' });
    localStorage.setItem('broker:kotak:tradingSettings', JSON.stringify({ lotSizes: { NIFTY: 75 }, triggerTicks: 3 }));
    localStorage.setItem('tradingSettings', JSON.stringify({ triggerTicks: 9 }));
    const { result } = mount(null);
    expect(result.current.settings.lotSizes.NIFTY).toBe(75);
    expect(result.current.settings.lotSizes.SENSEX).toBe(20);
    expect(result.current.getLotSize('NIFTY')).toBe(75);
    act(() => result.current.updateSettings({ triggerTicks: 4 }));
    await act(() => vi.advanceTimersByTimeAsync(300));
    act(() => result.current.updateSettings({ triggerTicks: 5 }));
    await act(() => vi.advanceTimersByTimeAsync(499));
    expect(JSON.parse(localStorage.getItem('broker:kotak:tradingSettings')!).triggerTicks).toBe(3);
    await act(() => vi.advanceTimersByTimeAsync(1));
    const saved = JSON.parse(localStorage.getItem('broker:kotak:tradingSettings')!);
    expect(saved.triggerTicks).toBe(5);
    expect(saved.optionChain.displayView).toBe('ltp');
    expect(JSON.parse(localStorage.getItem('tradingSettings')!).triggerTicks).toBe(9);
  });

  it('treats an unreadable stored object as absent', () => {
    localStorage.setItem('tradingSettings', '{not json');
    const { result } = mount(null);
    expect(result.current.settings.triggerTicks).toBe(1);
  });

  it('binds to the logged-in account and keeps two users apart', async () => {
    setBrokerConnection('zerodha', { port: 1, token: 't' });
    const viewStore = createOptionChainViewStore();
    const wrapper = ({ children }: { children: ReactNode }) => <>{children}</>;
    let api: ReturnType<typeof useSettings> | null = null;
    function Probe() {
      api = useSettings();
      return null;
    }
    const tree = (uid: string | null) => (
      <SettingsProvider authenticatedUserId={uid} viewStore={viewStore}>
        <Probe />
      </SettingsProvider>
    );
    const r = render(tree('A1'), { wrapper });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(api!.settings).toMatchObject({ userId: 'A1', clientId: 'A1', accountType: 'client', clientIds: ['A1'] });
    act(() => api!.updateSettings({ triggerTicks: 7 }));
    act(() => viewStore.setDisplayView('oi'));
    await act(() => vi.advanceTimersByTimeAsync(600));

    accountUser = 'B2';
    r.rerender(tree('B2'));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(api!.settings).toMatchObject({ userId: 'B2', triggerTicks: 1 });
    const perUser = JSON.parse(localStorage.getItem('broker:zerodha:tradingSettingsByUser')!);
    expect(perUser.A1.triggerTicks).toBe(7);
    expect(JSON.parse(localStorage.getItem('optionChainView')!).A1.displayView).toBe('oi');

    accountUser = 'A1';
    r.rerender(tree('A1'));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(api!.settings).toMatchObject({ userId: 'A1', triggerTicks: 7 });
    expect(viewStore.getState().displayView).toBe('oi');
  });

  it('retries the binding every 2 s while the account is another user, at most 10 times', async () => {
    accountUser = 'SOMEONE';
    const { result } = mount('A1');
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(fetch).toHaveBeenCalledTimes(10);
    expect(result.current.settings.userId).toBe('');
  });

  it('does not persist option-chain view changes without an authenticated user', async () => {
    const { viewStore } = mount(null);
    act(() => viewStore.setDisplayView('greek'));
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(localStorage.getItem('optionChainView')).toBeNull();
  });

  it('reset replaces the settings with the defaults exactly', async () => {
    const { result } = mount('A1');
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(result.current.settings.userId).toBe('A1');
    act(() => result.current.resetSettings());
    expect(result.current.settings).toEqual(defaultTradingSettings());
  });
});
