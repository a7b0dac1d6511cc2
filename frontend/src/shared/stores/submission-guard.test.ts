import { beforeEach, expect, it } from 'vitest';
import { normalizeStreamOrder, orders } from '@/shared/stores/orders';
import { createSubmissionGuard } from '@/shared/stores/submission-guard';

const order = (order_id: string, status: string) => ({ order_id, status });

beforeEach(() => orders.reset());

it.each([
  ['no action registered', [], true],
  ['an order still open', ['OPEN'], false],
  ['an order missing from the book', [null], false],
  ['one done, one open', ['COMPLETE', 'OPEN'], false],
  ['every order terminal', ['COMPLETE', 'REJECTED', 'CANCELLED'], true],
] as const)('rearmMatching with %s', (_name, statuses, expected) => {
  const guard = createSubmissionGuard();
  const ids = statuses.map((_, i) => `o${i}`);
  orders.mergeServerOrders(
    statuses.flatMap((s, i) => (s === null ? [] : [order(`o${i}`, s)])),
    true,
  );
  if (ids.length > 0) guard.registerAction('ACC1:rule:r1:exit', ids);
  expect(guard.rearmMatching('ACC1:rule:r1:')).toBe(expected);
});

it('forgets terminal actions under the prefix and leaves other keys alone', () => {
  const guard = createSubmissionGuard();
  orders.mergeServerOrders([order('a', 'COMPLETE'), order('b', 'OPEN')], true);
  guard.registerAction('ACC1:rule:r1:CE', ['a']);
  guard.registerAction('ACC1:rule:r2:CE', ['b']);
  expect(guard.rearmMatching('ACC1:rule:r1:')).toBe(true);
  expect(guard.rearmMatching('ACC1:rule:r2:')).toBe(false);
  orders.applyOrderUpdates([normalizeStreamOrder(order('b', 'COMPLETE'))]);
  expect(guard.rearmMatching('ACC1:rule:r2:')).toBe(true);
});

it('keeps the manual snapshot token apart from the action registry', () => {
  const guard = createSubmissionGuard();
  const token = guard.manualSnapshotToken();
  guard.registerAction('ACC1:rule:r1:CE', []);
  expect(guard.manualReconciled(token)).toBe(true);
  guard.noteSubmission();
  expect(guard.manualReconciled(token)).toBe(false);
});

it('forgets every action when the account changes, open orders included', () => {
  const guard = createSubmissionGuard();
  orders.mergeServerOrders([order('a', 'OPEN')], true);
  guard.registerAction('ACC1:rule:r1:CE', ['a']);
  expect(guard.rearmMatching('ACC1:rule:r1:')).toBe(false);
  guard.forgetActions();
  expect(guard.rearmMatching('ACC1:rule:r1:')).toBe(true);
});
