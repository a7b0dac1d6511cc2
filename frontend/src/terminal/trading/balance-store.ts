import { errorMessage } from '@/shared/api/client';
import { createStore, useStore } from '@/shared/lib/store';
import { notify } from '@/shared/notifications/notify';
import { getBalance } from '@/terminal/api/get-balance';
import type { MarginRecord } from '@/terminal/api/replies';

// The margin summary of the top bar: the last balance read, kept while a new read runs or fails.

export interface BalanceState {
  balance: { total: number; available: number; utilized: number } | null;
  raw: MarginRecord | null;
  loading: boolean;
}

export const balanceStore = createStore<BalanceState>(() => ({ balance: null, raw: null, loading: false }));

let latest = 0;

/** Reads the balance; an older read finishing after a newer one is dropped. */
export async function fetchBalance(read: typeof getBalance = getBalance): Promise<void> {
  const request = ++latest;
  balanceStore.setState({ loading: true });
  try {
    const b = await read();
    if (request !== latest) return;
    balanceStore.setState({
      balance: { total: b.total, available: b.available, utilized: b.utilized },
      raw: b.raw,
      loading: false,
    });
  } catch (err) {
    if (request !== latest) return;
    balanceStore.setState({ loading: false });
    notify(errorMessage(err, 'Unable to read the balance.'), 'error');
  }
}

export function useBalance<T>(selector: (s: BalanceState) => T): T {
  return useStore(balanceStore, selector);
}
