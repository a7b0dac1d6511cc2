import { act, renderHook, waitFor } from '@testing-library/react';
import type { SubscriptionContext } from '@/shared/api/get-option-chain';
import type { SelectReply } from '@/shared/api/post-option-chain-select';
import { toast } from '@/shared/notifications/toast';
import { marketData } from '@/shared/stores/market-data';
import { useChainContext, type ChainContextApi } from '@/app/terminal/use-chain-context';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const lots: Record<string, number> = { NIFTY: 65, BANKNIFTY: 30 };
const getLotSize = (u: string) => lots[u] ?? 1;

function setup(api: ChainContextApi) {
  return renderHook(() => useChainContext(getLotSize, api));
}

const context = (selection: SubscriptionContext['selection']): SubscriptionContext => ({
  underlyings: [{ key: 'NIFTY' }, { key: 'BANKNIFTY' }],
  selection,
  expiries: ['2026-12-24', '2026-12-31'],
});

it('applies the context on mount and sets the quantity to the lot size', async () => {
  const post = vi.fn<ChainContextApi['postOptionChainSelect']>();
  const { result } = setup({
    getOptionChain: async () => context({ underlying: 'BANKNIFTY', expiry: '2026-12-31' }),
    postOptionChainSelect: post,
  });
  await waitFor(() => expect(result.current.selection?.underlying).toBe('BANKNIFTY'));
  expect(result.current.quantity).toBe(30);
  expect(result.current.expiries).toEqual(['2026-12-24', '2026-12-31']);
  expect(result.current.underlyings.map((u) => u.key)).toEqual(['NIFTY', 'BANKNIFTY']);
  expect(post).not.toHaveBeenCalled();
});

it('without a selection subscribes NIFTY, and a choice takes the lot size the reply names', async () => {
  const post = vi.fn(async (underlying: string, expiry?: string): Promise<SelectReply> => ({
    selection: { underlying, expiry: expiry ?? '2026-12-24', lot_size: 75 },
    expiries: ['2026-12-24'],
  }));
  const { result } = setup({ getOptionChain: async () => context(null), postOptionChainSelect: post });
  await waitFor(() => expect(result.current.selection?.underlying).toBe('NIFTY'));
  expect(post).toHaveBeenCalledWith('NIFTY', undefined);
  expect(result.current.quantity).toBe(75);
  act(() => result.current.choose('BANKNIFTY', '2026-12-31'));
  await waitFor(() => expect(result.current.selection).toEqual({ underlying: 'BANKNIFTY', expiry: '2026-12-31', lot_size: 75 }));
  expect(result.current.selecting).toBe(false);
});

it('drops a context reply overtaken by a newer load, and toasts only the current failure', async () => {
  const show = vi.spyOn(toast, 'show');
  const first = deferred<SubscriptionContext>();
  const second = deferred<SubscriptionContext>();
  const replies = [first, second];
  const { result } = setup({
    getOptionChain: () => (replies.shift() ?? second).promise,
    postOptionChainSelect: async () => ({}),
  });
  let reloading!: Promise<void>;
  act(() => {
    reloading = result.current.reload();
  });
  second.resolve(context({ underlying: 'NIFTY', expiry: '2026-12-31' }));
  await act(() => reloading);
  first.reject(new Error('late'));
  await act(async () => {});
  expect(result.current.selection?.expiry).toBe('2026-12-31');
  expect(show).not.toHaveBeenCalled();
});

it('shows the load failure of the current request', async () => {
  const show = vi.spyOn(toast, 'show');
  setup({ getOptionChain: async () => Promise.reject(new Error('offline')), postOptionChainSelect: async () => ({}) });
  await waitFor(() => expect(show).toHaveBeenCalledWith('error', 'Unable to load the subscription context'));
});

it('sends a selection held back for the spot again when the spot of its index arrives', async () => {
  marketData.reset();
  marketData.setSpot('NIFTY', 22777);
  const replies: SelectReply[] = [{ error: 'waiting for NIFTY spot price', retryable: true }];
  const post = vi.fn(async (underlying: string): Promise<SelectReply> =>
    replies.shift() ?? { selection: { underlying, expiry: '2026-12-24', lot_size: 75 }, expiries: ['2026-12-24'] },
  );
  const show = vi.spyOn(toast, 'show');
  const { result } = setup({ getOptionChain: async () => context(null), postOptionChainSelect: post });
  await waitFor(() => expect(post).toHaveBeenCalledTimes(1));
  // Another index's spot, and the same NIFTY spot again, are not what it waits for.
  act(() => marketData.setSpot('BANKNIFTY', 49550));
  act(() => marketData.setSpot('NIFTY', 22777));
  await new Promise((r) => setTimeout(r, 20));
  expect(post).toHaveBeenCalledTimes(1);
  act(() => marketData.setSpot('NIFTY', 22779.5));
  await waitFor(() => expect(result.current.selection?.underlying).toBe('NIFTY'));
  expect(post).toHaveBeenCalledTimes(2);
  expect(show).not.toHaveBeenCalled();
});
