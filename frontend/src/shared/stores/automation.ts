import { createStore, useStore } from '@/shared/lib/store';
import { canonicalEqual } from '@/shared/lib/canonical-json';
import { createSerialQueue } from '@/shared/lib/serial-queue';
import { automationArm } from '@/shared/desktop/automation-arm';
import { automationClearUnknown } from '@/shared/desktop/automation-clear-unknown';
import { automationDiscardContinuation } from '@/shared/desktop/automation-discard-continuation';
import { automationGet } from '@/shared/desktop/automation-get';
import { automationSave, type AutomationPatch } from '@/shared/desktop/automation-save';
import type { AutomationView } from '@/shared/desktop/automation-view';

// The automation snapshot store: the last automation view any automation command answered with,
// or null before the first answer and after a failed read. Every call to the engine goes through
// one queue, strictly one after another, so a poll never overtakes a save and the snapshot is
// always the answer of the last call that succeeded.
//
// A new view equal in canonical form to the one held keeps the held object, so a poll that
// changes nothing notifies no selector.
//
// Exports: `automationStore`, `useAutomation`, `automation` (the five calls and `reset`),
// `startAutomationPolling`, `POLL_INTERVAL_MS`, `isSnapshotFor`, `WAIT_FOR_CLIENT`.

export interface AutomationStoreState {
  snapshot: AutomationView | null;
  /** Counts the successful calls, so a reader can act on every answer, changed or not. */
  answers: number;
}

export const POLL_INTERVAL_MS = 750;
export const WAIT_FOR_CLIENT = 'Wait for the client account to synchronize';

export const automationStore = createStore<AutomationStoreState>(() => ({ snapshot: null, answers: 0 }));

export function useAutomation<T>(selector: (state: AutomationStoreState) => T): T {
  return useStore(automationStore, selector);
}

/** True when `snapshot` is the view of `userId`'s account (a non-empty id). */
export function isSnapshotFor(snapshot: AutomationView | null, userId: string): snapshot is AutomationView {
  return snapshot !== null && userId !== '' && snapshot.account === userId;
}

let queue = createSerialQueue();

function keep(view: AutomationView): AutomationView {
  const { snapshot: held, answers } = automationStore.getState();
  if (held !== null && canonicalEqual(held, view)) {
    automationStore.setState({ answers: answers + 1 });
    return held;
  }
  automationStore.setState({ snapshot: view, answers: answers + 1 });
  return view;
}

function call(command: () => Promise<AutomationView>): Promise<AutomationView> {
  return queue.run(async () => keep(await command()));
}

function withAccount(account: string, command: () => Promise<AutomationView>): Promise<AutomationView> {
  if (account === '') return Promise.reject(new Error(WAIT_FOR_CLIENT));
  return call(command);
}

export const automation = {
  /** `automation_get`; a failure also empties the snapshot. */
  read(): Promise<AutomationView> {
    return queue.run(async () => {
      try {
        return keep(await automationGet());
      } catch (err) {
        automationStore.setState({ snapshot: null });
        throw err;
      }
    });
  },
  /** `automation_save`; without a client id nothing is sent and it fails with WAIT_FOR_CLIENT. */
  save(account: string, patch: AutomationPatch): Promise<AutomationView> {
    return withAccount(account, () => automationSave(account, patch));
  },
  arm(account: string, armed: boolean): Promise<AutomationView> {
    return withAccount(account, () => automationArm(account, armed));
  },
  clearUnknown(account: string, reviewedIds: readonly string[]): Promise<AutomationView> {
    return withAccount(account, () => automationClearUnknown(account, reviewedIds));
  },
  discardContinuation(account: string): Promise<AutomationView> {
    return withAccount(account, () => automationDiscardContinuation(account));
  },
  /** Forgets the snapshot and starts a fresh queue (a new page's state). */
  reset(): void {
    queue = createSerialQueue();
    automationStore.setState({ snapshot: null, answers: 0 });
  },
};

/**
 * Reads at once, then again `intervalMs` after each read settled, until the returned stop is
 * called. A read already on its way when stopped still lands in the store.
 */
export function startAutomationPolling(intervalMs: number = POLL_INTERVAL_MS): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const tick = () => {
    timer = undefined;
    void automation
      .read()
      .catch(() => undefined)
      .then(() => {
        if (!stopped) timer = setTimeout(tick, intervalMs);
      });
  };
  tick();
  return () => {
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
  };
}
