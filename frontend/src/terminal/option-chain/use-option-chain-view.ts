import { useSyncExternalStore } from 'react';
import { optionChainViewStore, type OptionChainView } from '@/shared/settings/option-chain-view';

/** The option chain's display view and enabled views, re-read on every change of the store. */
export function useOptionChainView(): OptionChainView {
  return useSyncExternalStore(
    (cb) => optionChainViewStore.subscribe(cb),
    () => optionChainViewStore.getState(),
  );
}
