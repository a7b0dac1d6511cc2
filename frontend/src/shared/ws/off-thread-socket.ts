import {
  SocketClient,
  StreamListeners,
  type SocketClientOptions,
  type SocketListener,
  type StreamClient,
  type WsStatus,
} from '@/shared/ws/socket-client';
import type { EventCheck } from '@/shared/stream/boundary';
import { HandoverQueue, KEEP_EVERY_EVENT, type Coalescing } from '@/shared/ws/handover-queue';

// A stream client whose socket lives in a worker. On a busy market stream (thousands of frames
// a second) every frame is a task of its own on the thread that owns the socket: reading it,
// parsing its JSON and dispatching it then compete with the page's rendering. The worker runs
// the ordinary SocketClient (reconnects, silence watch, `ping` answers), and hands the page the
// events that arrived within a few milliseconds as one message, in arrival order, with those the
// page wants only the latest of folded together (see handover-queue.ts); the page dispatches them
// to its listeners exactly as the socket on this thread would. A change of the socket's state
// (`ws_status`) is handed over at once, with everything before it.
//
// Where no worker can be started (or its script fails to load) the socket runs on this thread.

/** How long the worker gathers events before handing them to the page. */
export const HANDOVER_MS = 8;

export interface OffThreadOptions extends Omit<SocketClientOptions, 'accepts' | 'check'> {
  /** The named events that reach listeners; `ping` is always answered and never passed on. */
  events: readonly string[];
}

export type ToWorker =
  | { kind: 'start'; options: OffThreadOptions }
  | { kind: 'connect'; url: string }
  | { kind: 'send'; message: unknown }
  /** `epoch` numbers the page's disconnects: what the worker hands over after one carries it. */
  | { kind: 'disconnect'; epoch: number }
  | { kind: 'reset-attempts' };

export type FromWorker =
  | { kind: 'ready' }
  /** [event, data, event, data, ...] in arrival order. */
  | { kind: 'events'; epoch: number; events: unknown[] };

/** The one end of a worker either side sees. */
export interface Port<Out, In> {
  postMessage(message: Out): void;
  onmessage: ((ev: MessageEvent<In>) => void) | null;
}

/** What the page needs of a started worker. */
export interface WorkerHandle extends Port<ToWorker, FromWorker> {
  onerror: ((ev: Event) => void) | null;
  terminate(): void;
}

const accepting = (events: readonly string[]) => {
  const names = new Set(events);
  return (event: string) => names.has(event);
};

/** Worker side: runs one SocketClient on the messages of `port`. */
export function serveSocket(
  port: Port<FromWorker, ToWorker>,
  handoverMs: number = HANDOVER_MS,
  coalescing: Coalescing = KEEP_EVERY_EVENT,
  check?: EventCheck,
): void {
  let client: SocketClient | null = null;
  const queue = new HandoverQueue(coalescing);
  let timer: ReturnType<typeof setTimeout> | null = null;
  let epoch = 0;

  const handOver = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (queue.length === 0) return;
    port.postMessage({ kind: 'events', epoch, events: queue.take() });
  };

  const start = (options: OffThreadOptions) => {
    const c = new SocketClient({ ...options, accepts: accepting(options.events), check });
    for (const event of options.events) {
      c.on(event, (data) => {
        queue.push(event, data);
        timer ??= setTimeout(handOver, handoverMs);
      });
    }
    c.on('ws_status', (data) => {
      queue.push('ws_status', data);
      handOver();
    });
    return c;
  };

  port.onmessage = (ev) => {
    const msg = ev.data;
    if (msg.kind === 'start') {
      client ??= start(msg.options);
      port.postMessage({ kind: 'ready' });
      return;
    }
    if (!client) return;
    if (msg.kind === 'connect') client.connect(msg.url);
    else if (msg.kind === 'send') client.send(msg.message);
    else if (msg.kind === 'disconnect') {
      epoch = msg.epoch;
      client.forceDisconnect();
      // Nothing the old socket said is handed over after the page let it go.
      queue.clear();
      if (timer !== null) clearTimeout(timer);
      timer = null;
    } else if (msg.kind === 'reset-attempts') client.resetAttempts();
  };
}

/** Page side: a StreamClient whose socket is run by the worker `spawn` starts. */
export class OffThreadSocket implements StreamClient {
  private readonly listeners: StreamListeners;
  private readonly options: OffThreadOptions;
  /** The worker's check, for a socket that has to run on the page instead. */
  private readonly check: EventCheck | undefined;
  private worker: WorkerHandle | null = null;
  private local: SocketClient | null = null;
  /** Whether the worker has started: one that fails before it did is replaced by a local socket. */
  private heard = false;
  private url: string | null = null;
  private readonly pending: unknown[] = [];
  /** Counts this client's disconnects; events the worker sent before the last one are dropped. */
  private epoch = 0;

  constructor(options: OffThreadOptions, spawn: () => WorkerHandle, check?: EventCheck) {
    this.options = options;
    this.check = check;
    this.listeners = new StreamListeners(options.listenerErrorLog);
    let worker: WorkerHandle;
    try {
      worker = spawn();
    } catch (err) {
      console.warn(`${options.prefix} Socket worker unavailable; the socket runs on the page`, err);
      this.runLocally();
      return;
    }
    this.worker = worker;
    worker.onmessage = (ev) => {
      const msg = ev.data;
      if (msg.kind === 'ready') {
        this.heard = true;
        this.pending.length = 0;
        return;
      }
      // The page let the socket go after the worker sent these: like a closed socket, it says no more.
      if (msg.epoch !== this.epoch) return;
      const events = msg.events;
      for (let i = 0; i < events.length; i += 2) this.listeners.emit(events[i] as string, events[i + 1]);
    };
    worker.onerror = (ev) => {
      if (this.heard) return;
      ev.preventDefault?.();
      console.warn(`${options.prefix} Socket worker failed to start; the socket runs on the page`);
      this.runLocally();
    };
    worker.postMessage({ kind: 'start', options: { ...options, events: [...options.events] } });
  }

  connect(url: string): void {
    this.url = url;
    if (this.local) this.local.connect(url);
    else this.worker?.postMessage({ kind: 'connect', url });
  }

  send(message: unknown): boolean {
    if (this.local) return this.local.send(message);
    if (!this.heard) this.pending.push(message);
    this.worker?.postMessage({ kind: 'send', message });
    return this.listeners.status?.connected === true;
  }

  on(event: string, callback: SocketListener): void {
    this.listeners.on(event, callback);
  }

  off(event: string, callback: SocketListener): void {
    this.listeners.off(event, callback);
  }

  forceDisconnect(): void {
    this.url = null;
    if (this.local) this.local.forceDisconnect();
    else this.worker?.postMessage({ kind: 'disconnect', epoch: ++this.epoch });
  }

  disconnect(): void {
    this.forceDisconnect();
  }

  resetAttempts(): void {
    if (this.local) this.local.resetAttempts();
    else this.worker?.postMessage({ kind: 'reset-attempts' });
  }

  get status(): WsStatus | null {
    return this.listeners.status;
  }

  /** Whether the socket runs on the page rather than in the worker. */
  get onPage(): boolean {
    return this.local !== null;
  }

  private runLocally(): void {
    this.worker?.terminate();
    this.worker = null;
    const local = new SocketClient({ ...this.options, accepts: accepting(this.options.events), check: this.check });
    for (const event of [...this.options.events, 'ws_status']) {
      local.on(event, (data) => this.listeners.emit(event, data));
    }
    this.local = local;
    if (this.url !== null) local.connect(this.url);
    for (const message of this.pending.splice(0)) local.send(message);
  }
}
