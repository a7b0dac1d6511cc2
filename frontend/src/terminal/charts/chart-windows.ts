import { z } from 'zod';
import { parseMessage } from '@/shared/api/reply-schema';
import { createWindow, currentWindowLabel, isDesktop, setFocus } from '@/shared/bridge/bridge';
import { openChartChannel, workspaceChannelName, type ChartChannel } from '@/terminal/charts/channels';
import { currentOwnerId, newUuid, WINDOW_ID_PATTERN } from '@/terminal/charts/ids';
import { parseChartInstrument, type ChartInstrument } from '@/terminal/charts/instrument';

// The chart window manager: opens a chart in a new window or hands it to an open chart window
// as a new tab, and keeps the registry of open chart windows in the windows' shared local storage.

export type OpenMode = 'window' | 'tab';

export const DELIVERY_WAIT_MS = 800;
export const DELIVERY_TRIES = 3;
export const HEARTBEAT_MS = 5000;
export const ALIVE_MS = 30_000;
export const MARK_LIFETIME_MS = 60_000;
export const REMEMBERED_REQUESTS = 200;

const REGISTRY_PREFIX = 'chart-workspace-v1:';
const DELIVERED_PREFIX = 'chart-workspace-delivered-v1:';

export const registryKey = (ownerId: string, windowId: string) => `${REGISTRY_PREFIX}${ownerId}:${windowId}`;
export const deliveredKey = (ownerId: string, requestId: string) => `${DELIVERED_PREFIX}${ownerId}:${requestId}`;

// --- storage that never breaks a screen

function readJson(key: string): unknown {
  try {
    const text = window.localStorage.getItem(key);
    return text === null ? undefined : (JSON.parse(text) as unknown);
  } catch {
    return null;
  }
}
function writeJson(key: string, value: unknown): void {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or refused: the registry is a best-effort aid.
  }
}
function remove(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // Nothing to remove.
  }
}
function keysWith(prefix: string): string[] {
  const out: string[] = [];
  try {
    for (let i = 0; i < window.localStorage.length; i++) {
      const k = window.localStorage.key(i);
      if (k !== null && k.startsWith(prefix)) out.push(k);
    }
  } catch {
    // No storage: no registry.
  }
  return out;
}

const RegistryEntry = z.object({ ownerId: z.string(), windowId: z.string(), focusedAt: z.number(), heartbeat: z.number() });
const DeliveredMark = z.object({ windowId: z.string(), expiresAt: z.number() });

/** The live chart windows of `ownerId`, most recently focused first. */
export function liveChartWindows(ownerId: string, now = Date.now()): string[] {
  const entries: z.infer<typeof RegistryEntry>[] = [];
  for (const key of keysWith(`${REGISTRY_PREFIX}${ownerId}:`)) {
    const e = parseMessage(RegistryEntry, readJson(key));
    if (!e || e.ownerId !== ownerId || !WINDOW_ID_PATTERN.test(e.windowId)) continue;
    if (now - e.heartbeat >= ALIVE_MS) continue;
    entries.push(e);
  }
  entries.sort((a, b) => b.focusedAt - a.focusedAt);
  return entries.map((e) => e.windowId);
}

function validMark(ownerId: string, requestId: string, now: number): z.infer<typeof DeliveredMark> | null {
  const mark = parseMessage(DeliveredMark, readJson(deliveredKey(ownerId, requestId)));
  return mark && mark.expiresAt > now ? mark : null;
}

function sweepMarks(ownerId: string, now: number): void {
  for (const key of keysWith(`${DELIVERED_PREFIX}${ownerId}:`)) {
    const mark = parseMessage(DeliveredMark, readJson(key));
    if (!mark || mark.expiresAt <= now) remove(key);
  }
}

// --- workspace messages

const OpenMessage = z.object({
  type: z.literal('open'),
  ownerId: z.string(),
  requestId: z.string().max(100),
  sender: z.string().regex(WINDOW_ID_PATTERN),
  instrument: z.unknown(),
  deadline: z.unknown(),
});
const OpenedMessage = z.object({
  type: z.literal('opened'),
  ownerId: z.string(),
  requestId: z.string().max(100),
  sender: z.string().regex(WINDOW_ID_PATTERN),
});
const WorkspaceMessage = z.discriminatedUnion('type', [OpenMessage, OpenedMessage]);

function workspaceMessage(ownerId: string, raw: unknown) {
  const msg = parseMessage(WorkspaceMessage, raw);
  return msg && msg.ownerId === ownerId ? msg : null;
}

export interface DeliveryOptions {
  now?: () => number;
  channel?: (ownId: string, onMessage: (m: unknown) => void) => ChartChannel;
}

function workspaceChannel(ownerId: string, options: DeliveryOptions | undefined) {
  return (
    options?.channel ??
    ((ownId: string, h: (m: unknown) => void) => openChartChannel(workspaceChannelName(ownerId), ownId, h, true))
  );
}

/** Tries to hand the chart to an open chart window of `ownerId`; true when one took it. */
export async function deliverToChartWindow(
  instrument: ChartInstrument,
  ownerId: string,
  senderId: string,
  options?: DeliveryOptions,
): Promise<boolean> {
  const now = options?.now ?? Date.now;
  const windows = liveChartWindows(ownerId, now()).slice(0, DELIVERY_TRIES);
  sweepMarks(ownerId, now());
  if (windows.length === 0) return false;
  const requestId = newUuid();
  let waiting: ((from: string) => void) | null = null;
  const channel = workspaceChannel(ownerId, options)(senderId, (raw) => {
    const msg = workspaceMessage(ownerId, raw);
    if (msg?.type === 'opened' && msg.requestId === requestId) waiting?.(msg.sender);
  });
  try {
    for (const windowId of windows) {
      const replied = await new Promise<boolean>((resolve) => {
        const timer = setTimeout(() => resolve(false), DELIVERY_WAIT_MS);
        waiting = (from) => {
          if (from !== windowId) return;
          clearTimeout(timer);
          resolve(true);
        };
        try {
          channel.send(windowId, {
            type: 'open',
            ownerId,
            requestId,
            sender: senderId,
            instrument,
            deadline: now() + DELIVERY_WAIT_MS,
          });
        } catch {
          clearTimeout(timer);
          resolve(false);
        }
      });
      waiting = null;
      if (replied || validMark(ownerId, requestId, now())) return true;
    }
    return false;
  } finally {
    channel.close();
  }
}

// --- opening

export const WINDOW_FAILED = 'Failed to create chart window';
export const POPUP_BLOCKED = 'Allow pop-ups to open a chart window';

/** `/chart-window?` with the instrument, the owner, the main window's label and the new label. */
export function chartWindowUrl(i: ChartInstrument, ownerId: string, ownerTarget: string, workspaceId: string): string {
  const q = new URLSearchParams();
  q.set('instrumentId', String(i.instrumentId));
  q.set('underlying', i.underlying);
  q.set('optionType', i.optionType);
  q.set('strike', String(i.strike));
  q.set('ownerId', ownerId);
  q.set('ownerTarget', ownerTarget);
  q.set('workspaceId', workspaceId);
  return `/chart-window?${q.toString()}`;
}

function ownerTargetOfThisPage(): string {
  const fromUrl = new URLSearchParams(window.location.search).get('ownerTarget');
  if (window.location.pathname === '/chart-window' && fromUrl !== null && WINDOW_ID_PATTERN.test(fromUrl)) return fromUrl;
  return currentWindowLabel();
}

async function openWindow(i: ChartInstrument, ownerId: string): Promise<void> {
  const label = `chart-${newUuid()}`;
  const url = chartWindowUrl(i, ownerId, ownerTargetOfThisPage(), label);
  const title = `Chart - ${i.underlying} ${i.strike}`;
  if (isDesktop()) {
    try {
      await createWindow(label, { url, title, width: 1200, height: 800, minWidth: 600, minHeight: 400 });
    } catch (err) {
      const text = err instanceof Error ? err.message : '';
      throw new Error(text === POPUP_BLOCKED ? POPUP_BLOCKED : WINDOW_FAILED);
    }
    return;
  }
  if (!window.open(url, label, 'width=1200,height=800')) throw new Error(POPUP_BLOCKED);
}

/** Opens a chart in a new window, or in `tab` mode first offers it to an open chart window. */
export async function openChart(instrument: ChartInstrument, mode: OpenMode = 'window', options?: DeliveryOptions): Promise<void> {
  const ownerId = currentOwnerId();
  if (mode === 'tab') {
    const sender = isDesktop() ? currentWindowLabel() : `request-${newUuid()}`;
    try {
      if (await deliverToChartWindow(instrument, ownerId, sender, options)) return;
    } catch {
      // Fall through to a new window.
    }
  }
  await openWindow(instrument, ownerId);
}

// --- receiving (every chart window)

export interface WorkspaceReceiver {
  markFocused(): void;
  dispose(): void;
}

export function startWorkspaceReceiver(params: {
  ownerId: string;
  windowId: string;
  /** Adds the instrument as a chart tab; throws when it cannot. */
  onOpen: (instrument: ChartInstrument) => void;
  now?: () => number;
  channel?: (ownId: string, onMessage: (m: unknown) => void) => ChartChannel;
}): WorkspaceReceiver {
  const { ownerId, windowId, onOpen } = params;
  const now = params.now ?? Date.now;
  const seen: string[] = [];
  const handled = new Set<string>();
  let disposed = false;

  const writeEntry = (focused: boolean) => {
    const key = registryKey(ownerId, windowId);
    const prev = parseMessage(RegistryEntry, readJson(key));
    const t = now();
    writeJson(key, { ownerId, windowId, focusedAt: focused || !prev ? t : prev.focusedAt, heartbeat: t });
  };

  const channel = (
    params.channel ?? ((ownId: string, h: (m: unknown) => void) => openChartChannel(workspaceChannelName(ownerId), ownId, h, true))
  )(windowId, (raw) => {
    if (disposed) return;
    const msg = workspaceMessage(ownerId, raw);
    if (!msg || msg.type !== 'open') return;
    if (typeof msg.deadline !== 'number' || msg.deadline < now()) return;
    const instrument = parseChartInstrument((msg.instrument ?? {}) as Record<string, unknown>);
    if (!instrument) return;
    let mark = validMark(ownerId, msg.requestId, now());
    if (!seen.includes(msg.requestId) && !mark) {
      mark = { windowId, expiresAt: now() + MARK_LIFETIME_MS };
      writeJson(deliveredKey(ownerId, msg.requestId), mark);
      try {
        onOpen(instrument);
      } catch {
        remove(deliveredKey(ownerId, msg.requestId));
        return;
      }
      handled.add(msg.requestId);
      seen.push(msg.requestId);
      if (seen.length > REMEMBERED_REQUESTS) seen.shift();
    }
    channel.send(msg.sender, { type: 'opened', ownerId, requestId: msg.requestId, sender: windowId });
    if (!mark || mark.windowId === windowId) {
      if (isDesktop()) setFocus().catch(() => {});
      else window.focus();
    }
  });

  writeEntry(true);
  const heartbeat = setInterval(() => writeEntry(false), HEARTBEAT_MS);
  const onFocus = () => writeEntry(true);
  const onUnload = () => {
    remove(registryKey(ownerId, windowId));
    for (const id of handled) remove(deliveredKey(ownerId, id));
  };
  window.addEventListener('focus', onFocus);
  window.addEventListener('pagehide', onUnload);

  return {
    markFocused: () => writeEntry(true),
    dispose() {
      if (disposed) return;
      disposed = true;
      clearInterval(heartbeat);
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('pagehide', onUnload);
      channel.close();
      onUnload();
    },
  };
}
