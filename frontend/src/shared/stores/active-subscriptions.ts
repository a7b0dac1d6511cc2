import { errorMessage } from '@/shared/api/client';
import { postMarketPins } from '@/shared/api/post-market-pins';

// Instruments a screen needs live prices for whatever the option chain shows: each owner keeps
// its own pin set at the back end until it releases it. A retain counts only when the back end
// answered `success` true (one back end answers its refusals with status 200).

export const SUBSCRIPTION_REFUSED = 'The instrument subscription was refused.';

export type PostPins = typeof postMarketPins;

/** Distinct safe positive integers in ascending order; ids may arrive as numbers or decimal text. */
export function pinTokens(ids: Iterable<unknown>): number[] {
  const out = new Set<number>();
  for (const id of ids) {
    const n = typeof id === 'number' ? id : typeof id === 'string' && /^\+?\d+$/.test(id.trim()) ? Number(id) : NaN;
    if (Number.isSafeInteger(n) && n > 0) out.add(n);
  }
  return [...out].sort((a, b) => a - b);
}

export interface ActiveSubscriptionRegistry {
  /** Keeps `ids` subscribed for `accountId` under `owner`; rejects when the back end did not take them. */
  retain(owner: string, ids: Iterable<unknown>, accountId: string): Promise<void>;
  /** Empties the owner's pin set for the account it was retained under. */
  release(owner: string): Promise<void>;
}

export function createActiveSubscriptionRegistry(post: PostPins = postMarketPins): ActiveSubscriptionRegistry {
  const accounts = new Map<string, string>();
  const send = async (owner: string, accountId: string, tokens: number[]) => {
    let reply;
    try {
      reply = await post(owner, accountId, tokens);
    } catch (err) {
      throw new Error(errorMessage(err, SUBSCRIPTION_REFUSED), { cause: err });
    }
    if (reply?.success !== true) throw new Error(reply?.error || SUBSCRIPTION_REFUSED);
  };
  return {
    async retain(owner, ids, accountId) {
      const previous = accounts.get(owner);
      accounts.set(owner, accountId);
      // Moving an owner to another account must not leave its pins behind at the old one.
      if (previous !== undefined && previous !== accountId) await send(owner, previous, []).catch(() => {});
      await send(owner, accountId, pinTokens(ids));
    },
    async release(owner) {
      const accountId = accounts.get(owner);
      if (accountId === undefined) return;
      accounts.delete(owner);
      await send(owner, accountId, []);
    },
  };
}

export const activeSubscriptions = createActiveSubscriptionRegistry();
