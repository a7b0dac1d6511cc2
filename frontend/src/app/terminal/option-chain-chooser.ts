import type { ChainSelection } from '@/shared/api/get-option-chain';
import type { SelectReply } from '@/shared/api/post-option-chain-select';

// Option-chain selections are sent one at a time, in call order. A newer subscription context
// (cancel) drops the results of every queued and running call.

export interface ChooserResult {
  selection: ChainSelection;
  expiries: string[];
}

export interface ChooserCallbacks {
  onSelecting: (busy: boolean) => void;
  onResult: (r: ChooserResult) => void;
  onError: (message: string) => void;
}

export class OptionChainChooser {
  private generation = 0;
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
    this.pending++;
    this.cb.onSelecting(true);
    const run = async () => {
      try {
        if (gen !== this.generation) return;
        const reply = await this.post(underlying, expiry);
        if (gen !== this.generation) return;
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
  }
}
