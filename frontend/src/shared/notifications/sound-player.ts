// Order tones synthesised with Web Audio (the sound files shipped with the page are not played).
// A web view starts audio only after a user gesture, so the output is opened on the first click,
// key press or touch (installAudioUnlock).

export type SoundKind = 'filled' | 'rejected' | 'cancelled' | 'error';

// resume() stays pending until a gesture in some engines; do not wait on it for ever.
const RESUME_WAIT_MS = 300;

type AudioContextCtor = new () => AudioContext;

interface ToneSpec {
  wave: OscillatorType;
  from: number;
  to: number;
  ramp: 'step' | 'exp';
  toAt: number;
  length: number;
}

const TONES: Record<SoundKind, ToneSpec> = {
  filled: { wave: 'sine', from: 880, to: 1100, ramp: 'step', toAt: 0.1, length: 0.4 },
  rejected: { wave: 'sawtooth', from: 300, to: 150, ramp: 'exp', toAt: 0.3, length: 0.3 },
  cancelled: { wave: 'triangle', from: 440, to: 220, ramp: 'exp', toAt: 0.3, length: 0.3 },
  error: { wave: 'square', from: 200, to: 150, ramp: 'step', toAt: 0.1, length: 0.3 },
};

function audioCtor(): AudioContextCtor | undefined {
  const w = window as unknown as { AudioContext?: AudioContextCtor; webkitAudioContext?: AudioContextCtor };
  return w.AudioContext ?? w.webkitAudioContext;
}

export class SoundPlayer {
  private context: AudioContext | null = null;
  private enabled = true;
  private initialised = false;
  private failed = false;
  private initialising: Promise<void> | null = null;

  private output(): AudioContext {
    if (this.context) return this.context;
    const Ctor = audioCtor();
    if (!Ctor) throw new Error('Web Audio API is not supported in this browser');
    this.context = new Ctor();
    return this.context;
  }

  /**
   * Opens and resumes the output; concurrent callers share one attempt. A failure to create the
   * output is final; an output the browser keeps suspended (no user gesture yet) is tried again
   * on the next call, since resuming only works from a gesture.
   */
  initialise(): Promise<void> {
    if (this.initialised || this.failed) return Promise.resolve();
    this.initialising ??= (async () => {
      try {
        const ctx = this.output();
        if (ctx.state === 'suspended') {
          await Promise.race([ctx.resume(), new Promise((r) => setTimeout(r, RESUME_WAIT_MS))]);
        }
        this.initialised = ctx.state === 'running';
      } catch (err) {
        this.failed = true;
        console.error('[SoundManager] Failed to initialize audio context:', err);
      } finally {
        this.initialising = null;
      }
    })();
    return this.initialising;
  }

  async play(kind: SoundKind | string): Promise<void> {
    if (!this.enabled) return;
    await this.initialise();
    const ctx = this.context;
    if (!ctx || ctx.state !== 'running') {
      console.warn('[SoundManager] AudioContext not running, skipping sound:', kind);
      return;
    }
    const tone = (TONES as Record<string, ToneSpec | undefined>)[kind];
    if (!tone) {
      console.warn('[SoundManager] Unknown sound type:', kind);
      return;
    }
    try {
      const t = ctx.currentTime;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = tone.wave;
      osc.frequency.setValueAtTime(tone.from, t);
      if (tone.ramp === 'step') osc.frequency.setValueAtTime(tone.to, t + tone.toAt);
      else osc.frequency.exponentialRampToValueAtTime(tone.to, t + tone.toAt);
      gain.gain.setValueAtTime(0.2, t);
      gain.gain.exponentialRampToValueAtTime(0.001, t + tone.length);
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(t);
      osc.stop(t + tone.length);
    } catch (err) {
      console.warn('[SoundManager] Failed to play sound:', kind, err);
    }
  }

  toggle(): boolean {
    this.enabled = !this.enabled;
    return this.enabled;
  }

  setEnabled(on: boolean): void {
    this.enabled = on;
  }

  isEnabled(): boolean {
    return this.enabled;
  }
}

export const soundPlayer = new SoundPlayer();

/** Opens the audio output on the first user gesture, then stops listening. */
export function installAudioUnlock(player: SoundPlayer = soundPlayer): () => void {
  const events = ['click', 'keydown', 'touchstart'] as const;
  const remove = () => events.forEach((e) => document.removeEventListener(e, unlock));
  function unlock() {
    remove();
    void player.initialise();
  }
  events.forEach((e) => document.addEventListener(e, unlock));
  return remove;
}
