import { z } from 'zod';
import { parseMessage } from '@/shared/api/reply-schema';
import { createStore, useStore } from '@/shared/lib/store';
import { bridgeChannelName, openChartChannel, type ChartChannel } from '@/terminal/charts/channels';
import { newUuid, OWNER_ID_PATTERN, WINDOW_ID_PATTERN } from '@/terminal/charts/ids';

// The chart trading bridge: chart windows keep a live copy of the main terminal's chart-trading
// snapshot and send their trading actions to the main window, which alone places orders.
// Ordering is kept by per-session sequence numbers, duplicates by remembered request keys, stale
// views by revisions and by the 5-second expiry of requests.

export const ACTION_TYPES = ['market', 'close', 'level', 'fraction', 'trailing', 'review_pending'] as const;

const Scope = z.object({ ownerId: z.string(), userId: z.string(), generation: z.string() });
export const ChartSnapshot = z.looseObject({
  scope: Scope,
  context: z.string(),
  revision: z.number().int(),
  enabled: z.boolean(),
  ready: z.boolean(),
});
const Action = z.looseObject({ type: z.enum(ACTION_TYPES) });
const Result = z.union([
  z.object({ ok: z.literal(true) }),
  z.object({ ok: z.literal(false), error: z.string() }),
]);

const Hello = z.object({ type: z.literal('hello'), ownerId: z.string(), sender: z.string(), session: z.string() });
const Request = z.object({
  type: z.literal('request'),
  id: z.string(),
  sequence: z.number(),
  sender: z.string(),
  session: z.string(),
  issuedAt: z.unknown(),
  scope: Scope,
  context: z.string(),
  action: Action,
});
const ToHost = z.discriminatedUnion('type', [Hello, Request]);
const ToClient = z.discriminatedUnion('type', [
  z.object({ type: z.literal('snapshot'), to: z.string(), session: z.string(), snapshot: ChartSnapshot }),
  z.object({ type: z.literal('result'), to: z.string(), session: z.string(), id: z.string(), result: Result }),
]);

export type ChartScope = z.infer<typeof Scope>;
export type ChartSnapshot = z.infer<typeof ChartSnapshot>;
export type ChartAction = z.infer<typeof Action>;
export type ChartResult = z.infer<typeof Result>;

export const MAX_SENDERS = 32;
export const MAX_REMEMBERED = 512;
export const REQUEST_MAX_AGE_MS = 5000;
export const REQUEST_MAX_FUTURE_MS = 500;
export const HELLO_EVERY_MS = 1000;
export const OFFLINE_AFTER_MS = 5000;
export const RESULT_WAIT_MS = 10_000;

export const sameScope = (a: ChartScope, b: ChartScope) =>
  a.ownerId === b.ownerId && a.userId === b.userId && a.generation === b.generation;

/** The one check of a request against a snapshot, in both windows; null when it may run. */
export function validateChartRequest(
  snapshot: ChartSnapshot,
  request: { scope: ChartScope; context: string; issuedAt: unknown },
  now: number,
): string | null {
  if (!sameScope(request.scope, snapshot.scope) || request.context !== snapshot.context) {
    return 'Trading context changed; wait for a fresh chart update';
  }
  if (!snapshot.enabled) return 'Chart trading is disabled';
  if (!snapshot.ready) return 'Wait for the main terminal to synchronize';
  const at = request.issuedAt;
  if (typeof at !== 'number' || !Number.isFinite(at) || now - at > REQUEST_MAX_AGE_MS || at - now > REQUEST_MAX_FUTURE_MS) {
    return 'This chart action expired; try again';
  }
  return null;
}

const failureText = (err: unknown) =>
  err instanceof Error && err.message ? err.message : typeof err === 'string' && err ? err : 'Chart action failed';

// ---------------------------------------------------------------------------------------------
// The page's connection store, read by the chart trading controls.

export type Dispatch = (action: ChartAction, context?: string) => Promise<void>;

export interface ChartConnection {
  snapshot: ChartSnapshot | null;
  online: boolean;
  dispatch: Dispatch;
}

export const KEEP_MAIN_OPEN = 'Keep the main terminal open and connected';
const offline: Dispatch = () => Promise.reject(new Error(KEEP_MAIN_OPEN));

export const chartConnection = createStore<ChartConnection>(() => ({ snapshot: null, online: false, dispatch: offline }));

export function useChartConnection<T>(select: (c: ChartConnection) => T): T {
  return useStore(chartConnection, select);
}

export function resetChartConnection(): void {
  chartConnection.setState({ snapshot: null, online: false, dispatch: offline });
}

// ---------------------------------------------------------------------------------------------
// Host (main window)

export interface BridgeHostOptions {
  ownerId: string;
  getSnapshot: () => ChartSnapshot | null;
  execute: (action: ChartAction, snapshot: ChartSnapshot) => Promise<void>;
  /** The bridge's own publishing period; null switches it off (the terminal's host publishes). */
  publishEveryMs?: number | null;
  now?: () => number;
  channel?: (onMessage: (m: unknown) => void) => ChartChannel;
}

export interface BridgeHost {
  publish(snapshot?: ChartSnapshot): void;
  dispose(): void;
}

export function createBridgeHost(options: BridgeHostOptions): BridgeHost {
  const now = options.now ?? Date.now;
  const senders = new Map<string, { session: string; lastSequence: number }>();
  const results = new Map<string, Promise<ChartResult>>();
  let disposed = false;

  const channel = (options.channel ?? ((h) => openChartChannel(bridgeChannelName(options.ownerId), 'main', h, false)))(
    (raw) => void receive(raw),
  );

  function sendSnapshot(to: string, session: string, snapshot: ChartSnapshot) {
    channel.send(to, { type: 'snapshot', to, session, snapshot });
  }

  function publish(given?: ChartSnapshot) {
    if (disposed) return;
    const snapshot = given ?? options.getSnapshot();
    if (!snapshot) return;
    for (const [to, s] of senders) sendSnapshot(to, s.session, snapshot);
  }

  function remember(key: string, result: Promise<ChartResult>) {
    results.set(key, result);
    while (results.size > MAX_REMEMBERED) results.delete(results.keys().next().value!);
  }

  async function run(action: ChartAction, request: z.infer<typeof Request>): Promise<ChartResult> {
    const snapshot = options.getSnapshot();
    if (!snapshot) return { ok: false, error: 'Keep the main terminal open' };
    const refused = validateChartRequest(snapshot, request, now());
    if (refused) return { ok: false, error: refused };
    try {
      await options.execute(action, snapshot);
      return { ok: true };
    } catch (err) {
      return { ok: false, error: failureText(err) };
    }
  }

  async function receive(raw: unknown) {
    if (disposed) return;
    const msg = parseMessage(ToHost, raw);
    if (!msg) return;
    if (msg.type === 'hello') {
      const snapshot = options.getSnapshot();
      if (!snapshot || msg.ownerId !== snapshot.scope.ownerId) return;
      if (!msg.sender.startsWith('chart-') || msg.session.length > 128) return;
      const known = senders.get(msg.sender);
      if (!known || known.session !== msg.session) {
        senders.delete(msg.sender);
        senders.set(msg.sender, { session: msg.session, lastSequence: 0 });
        while (senders.size > MAX_SENDERS) senders.delete(senders.keys().next().value!);
      }
      sendSnapshot(msg.sender, msg.session, snapshot);
      return;
    }
    const sender = senders.get(msg.sender);
    if (!sender || sender.session !== msg.session) return;
    if (msg.id.length > 128 || !Number.isInteger(msg.sequence)) return;
    const key = `${msg.sender}:${msg.session}:${msg.id}`;
    // A copy of a request, even one arriving while the first still runs, gets the first's result.
    let outcome = results.get(key);
    if (!outcome) {
      if (msg.sequence <= sender.lastSequence) {
        outcome = Promise.resolve({ ok: false, error: 'This chart request was already handled' });
      } else {
        sender.lastSequence = msg.sequence;
        outcome = run(msg.action, msg);
        remember(key, outcome);
      }
    }
    const result = await outcome;
    if (disposed) return;
    channel.send(msg.sender, { type: 'result', to: msg.sender, session: msg.session, id: msg.id, result });
    publish();
  }

  const timer = options.publishEveryMs === null ? null : setInterval(() => publish(), options.publishEveryMs ?? 1000);

  return {
    publish,
    dispose() {
      disposed = true;
      if (timer) clearInterval(timer);
      channel.close();
      senders.clear();
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Client (chart window)

export interface BridgeClientOptions {
  ownerId: string;
  ownerTarget: string;
  senderId: string;
  now?: () => number;
  channel?: (onMessage: (m: unknown) => void) => ChartChannel;
}

export interface BridgeClient {
  current(): { snapshot: ChartSnapshot | null; online: boolean };
  subscribe(listener: () => void): () => void;
  dispatch: Dispatch;
  dispose(): void;
}

/** Starts a client, or returns null when the address's owner id or owner target is invalid. */
export function createBridgeClient(options: BridgeClientOptions): BridgeClient | null {
  if (!OWNER_ID_PATTERN.test(options.ownerId) || !WINDOW_ID_PATTERN.test(options.ownerTarget)) return null;
  const now = options.now ?? Date.now;
  const session = newUuid();
  const listeners = new Set<() => void>();
  const pending = new Map<string, { resolve: () => void; reject: (e: Error) => void; timer: ReturnType<typeof setTimeout> }>();
  let snapshot: ChartSnapshot | null = null;
  let online = false;
  let lastAt = 0;
  let sequence = 0;
  let disposed = false;

  const notify = () => {
    for (const l of [...listeners]) l();
  };

  const channel = (
    options.channel ?? ((h) => openChartChannel(bridgeChannelName(options.ownerId), options.senderId, h, false))
  )((raw) => {
    if (disposed) return;
    const msg = parseMessage(ToClient, raw);
    if (!msg || msg.to !== options.senderId || msg.session !== session) return;
    if (msg.type === 'result') {
      const p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      clearTimeout(p.timer);
      if (msg.result.ok) p.resolve();
      else p.reject(new Error(msg.result.error || 'Chart action failed'));
      return;
    }
    const next = msg.snapshot;
    if (next.scope.ownerId !== options.ownerId) return;
    if (snapshot && sameScope(snapshot.scope, next.scope) && next.revision < snapshot.revision) return;
    lastAt = now();
    const changed = !snapshot || next.revision !== snapshot.revision || !sameScope(snapshot.scope, next.scope);
    if (!online || changed) {
      snapshot = next;
      online = true;
      notify();
    }
  });

  const hello = () =>
    channel.send(options.ownerTarget, { type: 'hello', ownerId: options.ownerId, sender: options.senderId, session });
  hello();
  const timer = setInterval(() => {
    if (online && now() - lastAt >= OFFLINE_AFTER_MS) {
      online = false;
      notify();
    }
    if (!online) hello();
  }, HELLO_EVERY_MS);

  const dispatch: Dispatch = (action, context) => {
    if (disposed || !online || !snapshot) return Promise.reject(new Error(KEEP_MAIN_OPEN));
    const issuedAt = now();
    const ctx = context ?? snapshot.context;
    const refused = validateChartRequest(snapshot, { scope: snapshot.scope, context: ctx, issuedAt }, issuedAt);
    if (refused) return Promise.reject(new Error(refused));
    const id = newUuid();
    sequence += 1;
    const request = {
      type: 'request',
      id,
      sequence,
      sender: options.senderId,
      session,
      issuedAt,
      scope: snapshot.scope,
      context: snapshot.context,
      action,
    };
    return new Promise<void>((resolve, reject) => {
      const t = setTimeout(() => {
        pending.delete(id);
        reject(new Error('Action status is unknown; check the terminal before retrying'));
      }, RESULT_WAIT_MS);
      pending.set(id, { resolve, reject, timer: t });
      channel.send(options.ownerTarget, request);
    });
  };

  return {
    current: () => ({ snapshot, online }),
    subscribe(l) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    dispatch,
    dispose() {
      if (disposed) return;
      disposed = true;
      clearInterval(timer);
      channel.close();
      for (const p of pending.values()) {
        clearTimeout(p.timer);
        p.reject(new Error('Chart connection closed'));
      }
      pending.clear();
      listeners.clear();
    },
  };
}
