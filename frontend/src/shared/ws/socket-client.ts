import { REFUSED, type EventCheck } from '@/shared/stream/boundary';

// A self-healing WebSocket client for one relay stream of the local API. Screens share one
// instance per stream through reference counting (see acquireSocket); the client reconnects by
// itself, watches for silence, answers the server's `ping`, and reports its state as the
// synthetic `ws_status` event.

export type WsStatusText = 'Connected' | 'Error' | 'Disconnected' | 'Failed';

export interface WsStatus {
  connected: boolean;
  status: WsStatusText;
}

export type SocketListener = (data: unknown) => void;

export interface SocketClientOptions {
  /** Console prefix, e.g. "[WS]". */
  prefix: string;
  /** Log prefix for a listener that throws. */
  listenerErrorLog: string;
  /** Which named events reach listeners; `ping` is always answered and never passed on. */
  accepts: (event: string) => boolean;
  /** Logged when a socket stuck connecting is replaced, or null for silence. */
  staleConnectLog: string | null;
  /** Reads each accepted event against its schema; a refused one reaches no listener. */
  check?: EventCheck;
}

/** What screens use of a stream client (a socket on this thread or one run by a worker). */
export interface StreamClient {
  connect(url: string): void;
  /** Writes the message now when open (true), else queues it for the next open (false). */
  send(message: unknown): boolean;
  on(event: string, callback: SocketListener): void;
  off(event: string, callback: SocketListener): void;
  forceDisconnect(): void;
  disconnect(): void;
  resetAttempts(): void;
  readonly status: WsStatus | null;
}

/**
 * The listeners of one stream by event name. A listener that throws is logged and the others
 * still run; a new `ws_status` listener is told the last status at once. An event reaches the
 * listeners there were when it came: adding or removing one replaces the event's list rather
 * than changing it, so that an event (thousands a second) need not copy the list it walks.
 */
export class StreamListeners {
  private readonly byEvent = new Map<string, readonly SocketListener[]>();
  private lastStatus: WsStatus | null = null;
  private readonly errorLog: string;

  constructor(errorLog: string) {
    this.errorLog = errorLog;
  }

  on(event: string, callback: SocketListener): void {
    this.byEvent.set(event, [...(this.byEvent.get(event) ?? []), callback]);
    if (event === 'ws_status' && this.lastStatus) callback(this.lastStatus);
  }

  off(event: string, callback: SocketListener): void {
    const list = this.byEvent.get(event);
    const i = list ? list.indexOf(callback) : -1;
    if (!list || i < 0) return;
    this.byEvent.set(event, [...list.slice(0, i), ...list.slice(i + 1)]);
  }

  emit(event: string, data: unknown): void {
    if (event === 'ws_status') this.lastStatus = data as WsStatus;
    const list = this.byEvent.get(event);
    if (!list) return;
    for (const cb of list) {
      try {
        cb(data);
      } catch (err) {
        console.error(this.errorLog, err);
      }
    }
  }

  get status(): WsStatus | null {
    return this.lastStatus;
  }
}

export const RECONNECT_DELAY_MS = 2_000;
export const MAX_RECONNECT_ATTEMPTS = 100;
export const SILENCE_LIMIT_MS = 30_000;
export const STALE_CONNECT_MS = 5_000;

type Timer = ReturnType<typeof setTimeout>;

export class SocketClient implements StreamClient {
  private socket: WebSocket | null = null;
  private reconnectTimer: Timer | null = null;
  private silenceTimer: Timer | null = null;
  /** When the last frame arrived; the silence timer re-arms itself from it (see restartSilenceTimer). */
  private lastFrameAt = 0;
  private readonly listeners: StreamListeners;
  private reconnectAttempts = 0;
  private connectingSince = 0;
  private readonly pending: string[] = [];
  private generation = 0;
  private url = '';
  private readonly options: SocketClientOptions;

  constructor(options: SocketClientOptions) {
    this.options = options;
    this.listeners = new StreamListeners(options.listenerErrorLog);
  }

  connect(url: string): void {
    this.url = url;
    const current = this.socket;
    if (current) {
      if (current.readyState === WebSocket.OPEN) return;
      if (current.readyState === WebSocket.CONNECTING) {
        if (Date.now() - this.connectingSince <= STALE_CONNECT_MS) return;
        if (this.options.staleConnectLog) console.warn(this.options.staleConnectLog);
        this.closeQuietly(current);
        this.socket = null;
      }
    }
    this.cancelReconnect();
    if (this.socket) {
      this.closeQuietly(this.socket);
      this.socket = null;
    }
    const gen = ++this.generation;
    let ws: WebSocket;
    try {
      ws = new WebSocket(url);
    } catch (err) {
      console.error(`${this.options.prefix} Unable to create socket:`, err);
      this.scheduleReconnect();
      return;
    }
    this.socket = ws;
    this.connectingSince = Date.now();

    ws.onopen = () => {
      if (gen !== this.generation) return;
      this.connectingSince = 0;
      this.reconnectAttempts = 0;
      this.cancelReconnect();
      this.restartSilenceTimer();
      this.emit('ws_status', { connected: true, status: 'Connected' } satisfies WsStatus);
      while (this.pending.length > 0 && this.socket === ws && ws.readyState === WebSocket.OPEN) {
        ws.send(this.pending.shift() as string);
      }
    };
    ws.onmessage = (ev: MessageEvent) => {
      if (gen !== this.generation) return;
      this.restartSilenceTimer();
      this.handleFrame(ev.data);
    };
    ws.onerror = () => {
      if (gen !== this.generation) return;
      console.error(`${this.options.prefix} Socket error`);
      this.stopSilenceTimer();
      this.emit('ws_status', { connected: false, status: 'Error' } satisfies WsStatus);
    };
    ws.onclose = (ev: CloseEvent) => {
      if (gen !== this.generation) return;
      console.warn(`${this.options.prefix} Socket closed`, ev.code, ev.reason);
      this.stopSilenceTimer();
      this.socket = null;
      this.emit('ws_status', { connected: false, status: 'Disconnected' } satisfies WsStatus);
      this.scheduleReconnect();
    };
  }

  /** Writes the message now when open (true), else queues it for the next open (false). */
  send(message: unknown): boolean {
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    const ws = this.socket;
    if (ws && ws.readyState === WebSocket.OPEN) {
      ws.send(text);
      return true;
    }
    this.pending.push(text);
    return false;
  }

  on(event: string, callback: SocketListener): void {
    this.listeners.on(event, callback);
  }

  off(event: string, callback: SocketListener): void {
    this.listeners.off(event, callback);
  }

  forceDisconnect(): void {
    this.generation++;
    this.stopSilenceTimer();
    this.cancelReconnect();
    if (this.socket) {
      this.closeQuietly(this.socket);
      this.socket = null;
    }
    this.connectingSince = 0;
  }

  disconnect(): void {
    this.forceDisconnect();
  }

  /** Called when the client is acquired anew after every holder released it. */
  resetAttempts(): void {
    this.reconnectAttempts = 0;
  }

  get status(): WsStatus | null {
    return this.listeners.status;
  }

  private handleFrame(raw: unknown): void {
    const text = typeof raw === 'string' ? raw : String(raw);
    try {
      const msg = JSON.parse(text) as unknown;
      if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return;
      const { event, data } = msg as { event?: unknown; data?: unknown };
      if (typeof event !== 'string' || event === '') return;
      if (event === 'ping') {
        this.send({ event: 'pong' });
        return;
      }
      if (!this.options.accepts(event)) return;
      const checked = this.options.check ? this.options.check(event, data) : data;
      if (checked === REFUSED) return;
      this.emit(event, checked);
    } catch (err) {
      console.error(`${this.options.prefix} Parse error:`, err, text.slice(0, 200));
    }
  }

  private emit(event: string, data: unknown): void {
    this.listeners.emit(event, data);
  }

  private scheduleReconnect(): void {
    if (this.reconnectTimer !== null) return;
    if (this.reconnectAttempts >= MAX_RECONNECT_ATTEMPTS) {
      console.error(`${this.options.prefix} Max reconnection attempts reached`);
      this.emit('ws_status', { connected: false, status: 'Failed' } satisfies WsStatus);
      return;
    }
    this.reconnectAttempts++;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.connect(this.url);
    }, RECONNECT_DELAY_MS);
  }

  private cancelReconnect(): void {
    if (this.reconnectTimer !== null) {
      clearTimeout(this.reconnectTimer);
      this.reconnectTimer = null;
    }
  }

  // A frame only notes its time: on a busy stream (thousands of frames a second) clearing and
  // setting a timer per frame costs more than the frame. The one timer, when it fires early,
  // waits out the rest of the limit from the last frame.
  private restartSilenceTimer(): void {
    this.lastFrameAt = Date.now();
    if (this.silenceTimer === null) this.armSilenceTimer(SILENCE_LIMIT_MS);
  }

  private armSilenceTimer(delay: number): void {
    this.silenceTimer = setTimeout(() => {
      this.silenceTimer = null;
      const quiet = Date.now() - this.lastFrameAt;
      if (quiet < SILENCE_LIMIT_MS) {
        this.armSilenceTimer(SILENCE_LIMIT_MS - quiet);
        return;
      }
      console.warn(`${this.options.prefix} Heartbeat timeout — no message received`);
      this.emit('ws_status', { connected: false, status: 'Error' } satisfies WsStatus);
      this.forceDisconnect();
      this.scheduleReconnect();
    }, delay);
  }

  private stopSilenceTimer(): void {
    if (this.silenceTimer !== null) {
      clearTimeout(this.silenceTimer);
      this.silenceTimer = null;
    }
  }

  private closeQuietly(ws: WebSocket): void {
    ws.onopen = null;
    ws.onmessage = null;
    ws.onerror = null;
    ws.onclose = null;
    try {
      ws.close();
    } catch {
      // A socket that cannot close cleanly is dropped all the same.
    }
  }
}

const holders = new Map<StreamClient, number>();

/** Takes a share of the client; the first holder connects it, the last release disconnects it. */
export function acquireSocket(client: StreamClient, url: string): () => void {
  const count = holders.get(client) ?? 0;
  holders.set(client, count + 1);
  if (count === 0) {
    client.resetAttempts();
    client.connect(url);
  }
  let released = false;
  return () => {
    if (released) return;
    released = true;
    const left = (holders.get(client) ?? 1) - 1;
    if (left <= 0) {
      holders.delete(client);
      client.forceDisconnect();
    } else {
      holders.set(client, left);
    }
  };
}

export function holderCount(client: StreamClient): number {
  return holders.get(client) ?? 0;
}
