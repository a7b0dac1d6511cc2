import type { ChainSelection } from '@/shared/api/get-option-chain';
import type { SelectReply } from '@/shared/api/post-option-chain-select';

// Option-chain selections are sent one at a time, in call order. A newer subscription context
// (cancel) drops the results of every queued and running call.
//
// A selection the back end holds back until its index's spot price arrives (a reply with
// `retryable` and no selection) is sent again once a new spot of that index reaches the page,
// or after a few seconds at the latest, until it is answered; a newer call or a cancel ends the
// wait.

export interface ChooserResult {
  selection: ChainSelection;
  expiries: string[];
}

export interface ChooserCallbacks {
  onSelecting: (busy: boolean) => void;
  onResult: (r: ChooserResult) => void;
  onError: (message: string) => void;
  /** Resolves when a new spot of `underlying` arrives or `signal` aborts; none: the timer alone. */
  spotArrival?: (underlying: string, signal: AbortSignal) => Promise<void>;
}

/** The longest wait before a held-back selection is sent again. */
export const SELECTION_RETRY_MS = 3000;

export class OptionChainChooser {
  private generation = 0;
  private calls = 0;
  private waiting: AbortController | null = null;
  private queue: Promise<void> = Promise.resolve();
  private pending = 0;
  private readonly post: (underlying: string, expiry?: string) => Promise<SelectReply>;
  private readonly cb: ChooserCallbacks;

  constructor(post: (underlying: string, expiry?: string) => Promise<SelectReply>, cb: ChooserCallbacks) {
    this.post = post;
    this.cb = cb;
  }

  choose(underlying: string, expiry?: string): Promise<void> {
    const gen = this.generation;
    const call = ++this.calls;
    // A held-back call gives way to this one.
    this.waiting?.abort();
    this.pending++;
    this.cb.onSelecting(true);
    const current = () => gen === this.generation && call === this.calls;
    const run = async () => {
      try {
        if (gen !== this.generation) return;
        let reply = await this.post(underlying, expiry);
        while (reply?.retryable === true && !reply.selection && current()) {
          await this.waitForSpot(underlying);
          if (!current()) return;
          reply = await this.post(underlying, expiry);
        }
        if (gen !== this.generation || (reply?.retryable === true && !reply.selection)) return;
        if (!reply?.selection) throw new Error(reply?.error || 'Selection unavailable');
        this.cb.onResult({ selection: reply.selection, expiries: reply.expiries ?? [] });
      } catch (err) {
        if (gen !== this.generation) return;
        this.cb.onError(err instanceof Error && err.message ? err.message : 'Unable to subscribe');
      } finally {
        this.pending--;
        if (this.pending === 0) this.cb.onSelecting(false);
      }
    };
    this.queue = this.queue.then(run);
    return this.queue;
  }

  cancel(): void {
    this.generation++;
    this.waiting?.abort();
  }

  private async waitForSpot(underlying: string): Promise<void> {
    const abort = new AbortController();
    this.waiting = abort;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timed = new Promise<void>((resolve) => {
      timer = setTimeout(resolve, SELECTION_RETRY_MS);
      abort.signal.addEventListener('abort', () => resolve(), { once: true });
    });
    const spot = this.cb.spotArrival?.(underlying, abort.signal);
    await Promise.race(spot ? [timed, spot] : [timed]);
    clearTimeout(timer);
    abort.abort();
    if (this.waiting === abort) this.waiting = null;
  }
}
