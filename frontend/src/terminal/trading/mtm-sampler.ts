import { livePrices } from '@/shared/stores/live-prices';
import { ordersStore } from '@/shared/stores/orders';
import { totalMtm } from '@/terminal/trading/position-mtm';

// Samples the account's total MTM once a second for the MTM chart, from the positions and the
// live prices. The samples live outside React; the chart subscribes and appends.

export interface MtmSample {
  /** Seconds since the Unix epoch. */
  time: number;
  value: number;
}

export const MTM_SAMPLE_MS = 1000;
export const MTM_MAX_SAMPLES = 6 * 60 * 60;

type Listener = (sample: MtmSample) => void;

export function createMtmSampler(
  read: () => number = () => totalMtm(ordersStore.getState().positions, (t) => livePrices.getPrice(t)),
) {
  const samples: MtmSample[] = [];
  const listeners = new Set<Listener>();
  let timer: ReturnType<typeof setInterval> | null = null;
  const sample = (now = Date.now()) => {
    if (ordersStore.getState().positions.length === 0 && samples.length === 0) return;
    const s = { time: Math.floor(now / 1000), value: read() };
    // One sample per second: a second sample of the same second replaces the first.
    if (samples.length > 0 && samples[samples.length - 1]!.time === s.time) samples[samples.length - 1] = s;
    else samples.push(s);
    if (samples.length > MTM_MAX_SAMPLES) samples.splice(0, samples.length - MTM_MAX_SAMPLES);
    for (const l of [...listeners]) l(s);
  };
  return {
    start() {
      if (timer === null) timer = setInterval(() => sample(), MTM_SAMPLE_MS);
    },
    stop() {
      if (timer !== null) clearInterval(timer);
      timer = null;
    },
    sample,
    samples: (): readonly MtmSample[] => samples,
    subscribe(l: Listener): () => void {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    clear() {
      samples.length = 0;
    },
  };
}

export type MtmSampler = ReturnType<typeof createMtmSampler>;

export const mtmSampler = createMtmSampler();

/** Samples bucketed by a time frame of `seconds`: the last value of each bucket. */
export function bucketSamples(samples: readonly MtmSample[], seconds: number): MtmSample[] {
  const out: MtmSample[] = [];
  for (const s of samples) {
    const time = s.time - (s.time % seconds);
    if (out.length > 0 && out[out.length - 1]!.time === time) out[out.length - 1] = { time, value: s.value };
    else out.push({ time, value: s.value });
  }
  return out;
}
