import { ordersStore, type OrderRecord } from '@/shared/stores/orders';

// The page's own order actions, in two parts.
//
// A manual positions refresh must not roll back an order the user submitted while the refresh
// was in flight: the refresh takes a token first, and its snapshot is reconciled only when no
// submission happened after that token was taken.
//
// An action the page placed is kept by key with the broker order ids it produced, so that a rule
// is not armed again while its previous orders are still working at the broker.

export interface SubmissionGuard {
  /** Taken before a manual positions read. */
  manualSnapshotToken(): number;
  /** Called when an order is submitted. */
  noteSubmission(): void;
  /** True when the snapshot read under `token` is still the newest picture. */
  manualReconciled(token: number): boolean;
  /** Records an order action under `key` with the broker order ids it placed. */
  registerAction(key: string, orderIds: readonly string[]): void;
  /**
   * False while an action whose key starts with `prefix` is not yet terminal; otherwise forgets
   * those actions and answers true.
   */
  rearmMatching(prefix: string): boolean;
  /** Forgets every recorded action (another account signed in or out). */
  forgetActions(): void;
}

const TERMINAL_STATUSES = new Set(['COMPLETE', 'CANCELLED', 'REJECTED']);

/** An order is terminal once the order book shows it in a final status. */
export function isTerminalOrder(order: OrderRecord | undefined): boolean {
  return order !== undefined && TERMINAL_STATUSES.has(order.status.toUpperCase());
}

export function createSubmissionGuard(
  orderBook: () => Record<string, OrderRecord> = () => ordersStore.getState().orders,
): SubmissionGuard {
  let submissions = 0;
  const actions = new Map<string, readonly string[]>();
  return {
    manualSnapshotToken: () => submissions,
    noteSubmission: () => {
      submissions += 1;
    },
    manualReconciled: (token) => token === submissions,
    registerAction: (key, orderIds) => {
      actions.set(key, [...orderIds]);
    },
    rearmMatching: (prefix) => {
      const book = orderBook();
      const matching = [...actions.entries()].filter(([key]) => key.startsWith(prefix));
      if (matching.some(([, ids]) => !ids.every((id) => isTerminalOrder(book[id])))) return false;
      for (const [key] of matching) actions.delete(key);
      return true;
    },
    forgetActions: () => actions.clear(),
  };
}

export const submissionGuard = createSubmissionGuard();
