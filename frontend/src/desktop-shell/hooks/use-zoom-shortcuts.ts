import { useEffect } from 'react';
import { invoke, isDesktop } from '@/shared/bridge/bridge';

// Ctrl (or Cmd) with plus, minus or zero zooms the main window through the zoom commands, which
// keep the level between runs.

export const ZOOM_STEP = 0.1;
const clampZoom = (z: number) => Math.min(5, Math.max(0.25, z));

const getZoom = () => invoke<number>('get_zoom_level');
const setZoom = (level: number) => invoke<number>('set_zoom_level', { level });

async function stepZoom(delta: number): Promise<void> {
  let current = 1;
  try {
    current = await getZoom();
  } catch {
    current = 1;
  }
  await setZoom(clampZoom(current + delta));
}

export function useZoomShortcuts(): void {
  useEffect(() => {
    if (!isDesktop()) return;
    // Re-applies (and re-saves) the stored zoom; a failure resets it.
    getZoom()
      .then((z) => setZoom(z))
      .catch(() => setZoom(1))
      .catch(() => {});
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      let run: Promise<void> | null = null;
      if (e.key === '+' || e.key === '=') run = stepZoom(ZOOM_STEP);
      else if (e.key === '-' || e.key === '_') run = stepZoom(-ZOOM_STEP);
      else if (e.key === '0') run = setZoom(1).then(() => {});
      if (!run) return;
      e.preventDefault();
      run.catch(() => {});
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);
}
