// The one way pages reach the native shell. Inside the desktop program both shells inject
// `window.__HALVEX__` before any page script runs; in a plain browser the same calls fall back to
// browser means (a BroadcastChannel for events, pop-up windows for new windows) and desktop
// commands are unavailable.

export interface BridgeChannel {
  readonly id: number;
  close(): void;
}

export interface CreateWindowOptions {
  url: string;
  title?: string;
  width?: number;
  height?: number;
  minWidth?: number;
  minHeight?: number;
}

export interface HalvexBridge {
  readonly label: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  channel(onMessage: (payload: unknown) => void): BridgeChannel;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
  createWindow(label: string, options: CreateWindowOptions): Promise<void>;
  setFocus(label?: string): Promise<void>;
}

declare global {
  interface Window {
    __HALVEX__?: HalvexBridge;
  }
}

export const DESKTOP_UNAVAILABLE = 'Desktop commands are only available in the desktop application.';
const BROWSER_EVENTS_CHANNEL = 'halvex-events';

function bridge(): HalvexBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__HALVEX__;
}

/** True when the page runs inside the desktop shell (its bridge object is present). */
export function isDesktop(): boolean {
  return bridge() !== undefined;
}

/** This window's label: the shell's label, or the pop-up's window name, or "main". */
export function currentWindowLabel(): string {
  const b = bridge();
  if (b) return b.label;
  return window.name || 'main';
}

/** Invokes a desktop command; rejects with the command's error text, or outside the desktop. */
export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) throw new Error(DESKTOP_UNAVAILABLE);
  try {
    return (await b.invoke(cmd, args)) as T;
  } catch (err) {
    throw err instanceof Error ? err : new Error(String(err));
  }
}

/** A streaming channel for commands that report progress; pass `arg` as the argument value. */
export function openChannel(onMessage: (payload: unknown) => void): {
  arg: { __channel: number };
  close: () => void;
} {
  const b = bridge();
  if (!b) throw new Error(DESKTOP_UNAVAILABLE);
  const ch = b.channel(onMessage);
  return { arg: { __channel: ch.id }, close: () => ch.close() };
}

interface BrowserEventMessage {
  target: string | null;
  event: string;
  payload: unknown;
}

let browserChannel: BroadcastChannel | null = null;
function events(): BroadcastChannel | null {
  if (typeof BroadcastChannel === 'undefined') return null;
  browserChannel ??= new BroadcastChannel(BROWSER_EVENTS_CHANNEL);
  return browserChannel;
}

/** Listens for a shell event addressed to this window (or to every window). */
export async function listen(
  event: string,
  handler: (payload: unknown) => void,
): Promise<() => void> {
  const b = bridge();
  if (b) return b.listen(event, handler);
  const ch = events();
  if (!ch) return () => {};
  const label = currentWindowLabel();
  const onMessage = (ev: MessageEvent<BrowserEventMessage>) => {
    const msg = ev.data;
    if (!msg || msg.event !== event) return;
    if (msg.target !== null && msg.target !== label) return;
    handler(msg.payload);
  };
  ch.addEventListener('message', onMessage);
  return () => ch.removeEventListener('message', onMessage);
}

/** Sends an event to every window. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  const b = bridge();
  if (b) return b.emit(event, payload);
  events()?.postMessage({ target: null, event, payload } satisfies BrowserEventMessage);
}

/** Sends an event to the window with the given label. */
export async function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  const b = bridge();
  if (b) return b.emitTo(label, event, payload);
  events()?.postMessage({ target: label, event, payload } satisfies BrowserEventMessage);
}

/** Opens a new window: a shell window in the desktop, a named pop-up in a browser. */
export async function createWindow(label: string, options: CreateWindowOptions): Promise<void> {
  const b = bridge();
  if (b) return b.createWindow(label, options);
  const features = [
    'popup=yes',
    options.width ? `width=${options.width}` : '',
    options.height ? `height=${options.height}` : '',
  ]
    .filter(Boolean)
    .join(',');
  const win = window.open(options.url, label, features);
  if (!win) throw new Error('The browser blocked the new window. Allow pop-ups for this page.');
}

/** Brings a window (this one by default) to the front. */
export async function setFocus(label?: string): Promise<void> {
  const b = bridge();
  if (b) return b.setFocus(label);
  if (label === undefined || label === currentWindowLabel()) window.focus();
}
