import { renderHook, waitFor } from '@testing-library/react';
import { fireEvent } from '@testing-library/react';
import { installFakeBridge } from '@/testing/fake-bridge';
import { useZoomShortcuts } from '@/desktop-shell/hooks/use-zoom-shortcuts';

function zoomBridge(start: number, failGet = false) {
  let stored = start;
  const bridge = installFakeBridge({
    get_zoom_level: () => {
      if (failGet) throw new Error('no zoom');
      return stored;
    },
    set_zoom_level: (args) => {
      stored = Math.min(5, Math.max(0.25, args?.level as number));
      return stored;
    },
  });
  return { bridge, stored: () => stored, sets: () => bridge.calls.filter((c) => c.cmd === 'set_zoom_level').map((c) => c.args?.level) };
}

describe('useZoomShortcuts', () => {
  it('re-applies the stored zoom on mount, and resets it when it cannot be read', async () => {
    const ok = zoomBridge(1.5);
    renderHook(() => useZoomShortcuts());
    await waitFor(() => expect(ok.sets()).toEqual([1.5]));
  });

  it('falls back to 1 when reading fails on mount', async () => {
    const broken = zoomBridge(2, true);
    renderHook(() => useZoomShortcuts());
    await waitFor(() => expect(broken.sets()).toEqual([1]));
  });

  it.each([
    ['=', 1, 1.1],
    ['+', 1.1, 1.2000000000000002],
    ['-', 1, 0.9],
    ['_', 0.3, 0.25],
    ['+', 5, 5],
    ['-', 0.25, 0.25],
    ['0', 3, 1],
  ])('Ctrl+%s from %d stores %d', async (key, from, expected) => {
    const z = zoomBridge(from);
    renderHook(() => useZoomShortcuts());
    await waitFor(() => expect(z.sets()).toHaveLength(1));
    const event = new KeyboardEvent('keydown', { key, ctrlKey: true, cancelable: true });
    document.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    await waitFor(() => expect(z.sets()).toHaveLength(2));
    expect(z.sets()[1]).toBe(expected);
  });

  it('leaves other keys and unmodified presses alone; Cmd works like Ctrl', async () => {
    const z = zoomBridge(1);
    renderHook(() => useZoomShortcuts());
    await waitFor(() => expect(z.sets()).toHaveLength(1));
    const plain = new KeyboardEvent('keydown', { key: '=', cancelable: true });
    document.dispatchEvent(plain);
    fireEvent.keyDown(document, { key: 'a', ctrlKey: true });
    expect(plain.defaultPrevented).toBe(false);
    fireEvent.keyDown(document, { key: '0', metaKey: true });
    await waitFor(() => expect(z.sets()).toEqual([1, 1]));
  });

  it('does nothing outside the desktop app', () => {
    renderHook(() => useZoomShortcuts());
    const event = new KeyboardEvent('keydown', { key: '=', ctrlKey: true, cancelable: true });
    document.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
  });
});
