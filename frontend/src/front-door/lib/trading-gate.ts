import type { TradingHealth } from '@/shared/api/get-trading-health';
import type { InteractiveStatus } from '@/shared/stores/market-data';

// The one place that decides whether the terminal may place orders. Its inputs are the trading
// socket's status, the stream's `connection_status` and `sync_status`, the health poll and the
// result of a book load; its one output is the order feed's state (connected, synced, error),
// from which `tradingBlockingReason` gives "orders allowed" (empty) or the reason why not.
//
// Every answer that arrives late carries the generation it was asked in; the generation moves on
// whenever the trading socket connects or drops, and whenever the order book's sync is lost, so
// an answer from before such a change can never overwrite what is known after it.
//
// Two kinds of back end:
// - stream mode (`snapshot_mode` "stream"): the socket's own snapshot and its `sync_status`
//   events carry the sync state. The health poll never writes it; it only lights the lamp while
//   the stream has not yet said how the broker's feed is.
// - rest mode (any other mode): the gate follows health's `connected` as it is, and the page loads
//   orders and positions over HTTP whenever it turns true while not synced.
//
// Not thread-aware: the page's single thread drives it.

export const SYNC_FAILED = 'Unable to synchronize broker positions and orders';
export const FEED_NOT_CONNECTED = 'Trading feed must be connected before placing orders';
export const NOT_SYNCED = 'Positions must be synchronized before placing orders';

export interface SyncStatus {
  synced: boolean;
  synchronizing: boolean;
  error: string;
}

export type SnapshotMode = 'stream' | 'rest' | 'unknown';

export interface FeedState {
  connected: boolean;
  status: string;
}

const CONNECTING = 'Connecting to broker order feed';
const SOCKET_DOWN = 'Local socket disconnected';

/** Why the order feed does not allow orders now; empty when it does. */
export function tradingBlockingReason(feed: Pick<InteractiveStatus, 'connected' | 'synced' | 'error'>): string {
  if (!feed.connected) return FEED_NOT_CONNECTED;
  if (!feed.synced) return feed.error || NOT_SYNCED;
  return '';
}

export class TradingGate {
  private gen = 0;
  private socketUp = false;
  /** What the broker's order feed is known to be in this generation; null until someone says. */
  private feed: FeedState | null = null;
  /** True once the stream itself reported the feed in this generation (then health stays out). */
  private streamSpoke = false;
  private sync: SyncStatus = { synced: false, synchronizing: true, error: '' };
  private snapshotMode: SnapshotMode = 'unknown';
  private loading = false;
  private last: InteractiveStatus;
  private readonly publish: (status: InteractiveStatus) => void;

  /** `publish` receives the output after every change of it (and never when nothing changed). */
  constructor(publish: (status: InteractiveStatus) => void) {
    this.publish = publish;
    this.last = this.output();
  }

  /** The generation an answer asked for now must carry. */
  get generation(): number {
    return this.gen;
  }

  get mode(): SnapshotMode {
    return this.snapshotMode;
  }

  get status(): InteractiveStatus {
    return this.last;
  }

  get socketConnected(): boolean {
    return this.socketUp;
  }

  /** The trading socket opened or dropped: a new generation, nothing synced yet. */
  socket(connected: boolean): void {
    this.gen += 1;
    this.socketUp = connected;
    this.feed = null;
    this.streamSpoke = false;
    this.loading = false;
    this.sync = { synced: false, synchronizing: true, error: '' };
    this.emit();
  }

  /** The stream's `connection_status` for the order feed (always of the current socket). */
  connectionStatus(feed: FeedState): void {
    if (!this.socketUp) return;
    this.streamSpoke = true;
    this.feed = feed;
    if (!feed.connected && this.snapshotMode === 'rest') this.loseSync();
    this.emit();
  }

  /** The stream's `sync_status` (always of the current socket); a REST-mode back end has none. */
  syncStatus(sync: SyncStatus): void {
    if (!this.socketUp || this.snapshotMode === 'rest') return;
    this.sync = { ...sync };
    this.emit();
  }

  /**
   * A health reply asked in generation `gen`. Returns true when the caller should load the order
   * book now (rest mode, feed connected, not synced, no load running); the load's outcome comes
   * back through `loaded` with the generation the caller reads after this call.
   */
  health(gen: number, reply: TradingHealth): boolean {
    if (gen !== this.gen || !this.socketUp) return false;
    const connected = reply?.connected === true;
    if (reply?.snapshot_mode === 'stream') {
      this.snapshotMode = 'stream';
      if (!this.streamSpoke) {
        this.feed = { connected, status: connected ? 'Connected' : CONNECTING };
        this.emit();
      }
      return false;
    }
    this.snapshotMode = 'rest';
    this.feed = { connected, status: connected ? 'Connected' : CONNECTING };
    if (!connected) {
      if (this.sync.synced || this.loading) this.loseSync();
      this.emit();
      return false;
    }
    this.emit();
    if (this.sync.synced || this.loading) return false;
    this.loading = true;
    return true;
  }

  /** The end of a book load started in generation `gen`: synced, or failed with the sync error. */
  loaded(gen: number, ok: boolean): void {
    if (gen !== this.gen) return;
    this.loading = false;
    this.sync = ok ? { synced: true, synchronizing: false, error: '' } : { synced: false, synchronizing: true, error: SYNC_FAILED };
    this.emit();
  }

  private loseSync(): void {
    this.gen += 1;
    this.loading = false;
    this.sync = { synced: false, synchronizing: true, error: '' };
  }

  private output(): InteractiveStatus {
    const connected = this.socketUp && this.feed?.connected === true;
    const status = !this.socketUp && this.gen > 0 ? SOCKET_DOWN : connected ? 'Connected' : this.feed?.status || CONNECTING;
    return {
      connected,
      status,
      synced: this.sync.synced,
      synchronizing: this.sync.synchronizing,
      error: this.sync.error,
    };
  }

  private emit(): void {
    const next = this.output();
    const prev = this.last;
    if (
      prev.connected === next.connected &&
      prev.status === next.status &&
      prev.synced === next.synced &&
      prev.synchronizing === next.synchronizing &&
      prev.error === next.error
    ) {
      return;
    }
    this.last = next;
    this.publish(next);
  }
}
