import {
  createWindow,
  currentWindowLabel,
  DESKTOP_UNAVAILABLE,
  emitTo,
  invoke,
  isDesktop,
  listen,
  openChannel,
} from '@/shared/bridge/bridge';
import { installFakeBridge } from '@/testing/fake-bridge';

describe('inside the desktop', () => {
  it('detects the bridge, passes named arguments and the error text through', async () => {
    const bridge = installFakeBridge(
      {
        broker_select: () => {
          throw new Error('Switch brokers from the main window.');
        },
        backend_get_status: () => ({ error: null }),
      },
      'chart-1',
    );
    expect(isDesktop()).toBe(true);
    expect(currentWindowLabel()).toBe('chart-1');
    await expect(invoke('backend_get_status')).resolves.toEqual({ error: null });
    await expect(invoke('broker_select', { broker: 'dhan' })).rejects.toThrow('Switch brokers from the main window.');
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'broker_select', args: { broker: 'dhan' } });
    expect(openChannel(() => {}).arg).toEqual({ __channel: 1 });
  });

  it('turns a non-Error rejection into an Error with its text', async () => {
    installFakeBridge({});
    window.__HALVEX__ = { ...window.__HALVEX__!, invoke: () => Promise.reject('plain text') };
    await expect(invoke('x')).rejects.toThrow('plain text');
  });
});

describe('in a plain browser', () => {
  it('never calls a desktop command and uses browser means', async () => {
    expect(isDesktop()).toBe(false);
    expect(currentWindowLabel()).toBe('main');
    await expect(invoke('broker_info')).rejects.toThrow(DESKTOP_UNAVAILABLE);
    expect(() => openChannel(() => {})).toThrow(DESKTOP_UNAVAILABLE);
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    await expect(createWindow('chart-9', { url: '/chart-window?x=1', width: 900, height: 600 })).rejects.toThrow(/pop-ups/);
    expect(open).toHaveBeenCalledWith('/chart-window?x=1', 'chart-9', 'popup=yes,width=900,height=600');
  });

  it('delivers events addressed to this window over a broadcast channel', async () => {
    const got: unknown[] = [];
    const stop = await listen('chart-trading-1', (p) => got.push(p));
    const other = new BroadcastChannel('halvex-events');
    other.postMessage({ target: 'main', event: 'chart-trading-1', payload: 1 });
    other.postMessage({ target: 'chart-2', event: 'chart-trading-1', payload: 2 });
    other.postMessage({ target: null, event: 'chart-trading-1', payload: 3 });
    other.postMessage({ target: 'main', event: 'other', payload: 4 });
    await vi.waitFor(() => expect(got).toEqual([1, 3]));
    stop();
    other.close();
    await emitTo('chart-2', 'x', {});
  });
});
