// The events a socket's worker gathers between two handovers to the page, kept flat as
// [event, data, event, data, ...] so that an event costs no array of its own on either side.
//
// Where the page only ever wants the latest state of something (the price of one chain leg, the
// spot of one index), an event replaces the one of the same key still waiting: the newer one is
// kept at its own place in the order, with the older one folded into it (a partial update keeps
// the fields only the older one carried), so nothing older is ever handed over after something
// newer. Any other event ends the folding: what came before it is never folded into what comes
// after it, so the page applies both sides in their order. An event that `passes` (one the page
// applies on its own, whatever order it has among the folded ones) is kept and leaves the folding
// alone.

export interface Coalescing {
  /** The key under which an event replaces a waiting one of the same key, or null to keep it. */
  keyOf(event: string, data: unknown): string | null;
  /** The waiting event `older` folded into the newer one of the same key. */
  fold(event: string, older: unknown, newer: unknown): unknown;
  /** Whether events on either side of this one may still be folded together. */
  passes(event: string): boolean;
}

/** Keeps every event. */
export const KEEP_EVERY_EVENT: Coalescing = {
  keyOf: () => null,
  fold: (_, __, newer) => newer,
  passes: () => false,
};

/** Marks the place of an event a newer one of its key replaced. */
const REPLACED = 0;

export class HandoverQueue {
  private items: unknown[] = [];
  private replaced = 0;
  /** Where the waiting event of each key sits in `items` (the index of its name). */
  private readonly waiting = new Map<string, number>();
  private readonly rules: Coalescing;

  constructor(rules: Coalescing = KEEP_EVERY_EVENT) {
    this.rules = rules;
  }

  push(event: string, data: unknown): void {
    const key = this.rules.keyOf(event, data);
    if (key === null) {
      if (!this.rules.passes(event)) this.waiting.clear();
      this.items.push(event, data);
      return;
    }
    const at = this.waiting.get(key);
    if (at !== undefined) {
      data = this.rules.fold(event, this.items[at + 1], data);
      this.items[at] = REPLACED;
      this.items[at + 1] = undefined;
      this.replaced++;
    }
    this.waiting.set(key, this.items.length);
    this.items.push(event, data);
  }

  get length(): number {
    return this.items.length / 2 - this.replaced;
  }

  /** Everything waiting, in order, as [event, data, ...]; the queue is empty afterwards. */
  take(): unknown[] {
    let out = this.items;
    if (this.replaced > 0) {
      out = [];
      for (let i = 0; i < this.items.length; i += 2) {
        if (this.items[i] !== REPLACED) out.push(this.items[i], this.items[i + 1]);
      }
    }
    this.clear();
    return out;
  }

  clear(): void {
    this.items = [];
    this.replaced = 0;
    this.waiting.clear();
  }
}
