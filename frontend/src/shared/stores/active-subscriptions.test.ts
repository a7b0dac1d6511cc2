import { expect, it, vi } from 'vitest';
import { createActiveSubscriptionRegistry, pinTokens } from '@/shared/stores/active-subscriptions';

it.each([
  ['numbers kept ascending without repeats', [30, 10, 20, 10], [10, 20, 30]],
  ['decimal text read as tokens', ['256265', '+12'], [12, 256265]],
  ['zero, negatives, fractions and unsafe values dropped', [0, -5, 1.5, 2 ** 60, NaN, 7], [7]],
  ['other values dropped', [null, undefined, 'abc', '12a', {}, 4], [4]],
] as const)('pinTokens: %s', (_name, ids, expected) => {
  expect(pinTokens(ids)).toEqual(expected);
});

it('retains under the owner for the account and releases with an empty list', async () => {
  const post = vi.fn().mockResolvedValue({ success: true });
  const registry = createActiveSubscriptionRegistry(post);
  await registry.retain('automation:x', [5, '3', 5], 'AB1234');
  await registry.release('automation:x');
  expect(post.mock.calls).toEqual([
    ['automation:x', 'AB1234', [3, 5]],
    ['automation:x', 'AB1234', []],
  ]);
});

it.each([
  ['a refusal answered with success false', () => Promise.resolve({ success: false, error: 'Too many tokens' }), 'Too many tokens'],
  ['a reply without success', () => Promise.resolve({}), 'The instrument subscription was refused.'],
  ['a failed request', () => Promise.reject(new Error('Network Error')), 'Network Error'],
])('a retain rejects on %s', async (_name, reply, message) => {
  const registry = createActiveSubscriptionRegistry(vi.fn(reply));
  await expect(registry.retain('automation:y', [1], 'AB1234')).rejects.toThrow(message);
});

it('an owner retained under another account releases the old account first', async () => {
  const post = vi.fn().mockResolvedValue({ success: true });
  const registry = createActiveSubscriptionRegistry(post);
  await registry.retain('automation:z', [1], 'A1');
  await registry.retain('automation:z', [2], 'B2');
  expect(post.mock.calls.slice(1)).toEqual([
    ['automation:z', 'A1', []],
    ['automation:z', 'B2', [2]],
  ]);
});
