import { canonicalEqual } from '@/shared/lib/canonical-json';
import { createStore, useStore } from '@/shared/lib/store';
import type { RowMapName } from '@/shared/desktop/automation-view';

// The protection the editors show and change: five maps keyed by the page's row key of a
// position, rebuilt from every automation view, and the scope they belong to (the signed-in client
// and the broker). Changes do not write here: they go to the save hook, which the protection
// bridge installs while the positions management view is mounted, and come back with the next
// view.

export interface TrailingConfig {
  enabled: boolean;
  baseSL: number | null;
  referencePrice: number | null;
  bestPrice: number | null;
  mode: string;
  ratio: string;
  [extra: string]: unknown;
}

export interface ProtectionMaps {
  rowSLs: Record<string, number | null>;
  rowTargets: Record<string, number | null>;
  rowSLExitFractions: Record<string, number>;
  rowTargetExitFractions: Record<string, number>;
  rowTrailingConfigs: Record<string, TrailingConfig>;
}
export type ProtectionMapName = keyof ProtectionMaps;

export interface ProtectionScope {
  userId: string;
  generation: string;
}

export interface ProtectionState extends ProtectionMaps {
  scope: ProtectionScope;
}

/** The store's map names with the document's names of the same maps. */
export const DOCUMENT_NAMES: Record<ProtectionMapName, RowMapName> = {
  rowSLs: 'rowSls',
  rowTargets: 'rowTargets',
  rowSLExitFractions: 'rowSlExitFractions',
  rowTargetExitFractions: 'rowTargetExitFractions',
  rowTrailingConfigs: 'rowTrailingConfigs',
};
export const MAP_NAMES = Object.keys(DOCUMENT_NAMES) as ProtectionMapName[];

/** A change handed to the save hook: some maps, each with the rows it sets. */
export type ProtectionChange = { [N in ProtectionMapName]?: ProtectionMaps[N] };

export const emptyMaps = (): ProtectionMaps => ({
  rowSLs: {},
  rowTargets: {},
  rowSLExitFractions: {},
  rowTargetExitFractions: {},
  rowTrailingConfigs: {},
});

export const protectionStore = createStore<ProtectionState>(() => ({
  ...emptyMaps(),
  scope: { userId: '', generation: '' },
}));

export function useProtection<T>(selector: (s: ProtectionState) => T): T {
  return useStore(protectionStore, selector);
}

/**
 * Replaces the maps and the scope. Entries equal to the ones held keep their objects, and a map
 * equal to the one held stays the same object, so a view that changes one row wakes the
 * selectors of that row only.
 */
export function replaceProtection(maps: ProtectionMaps, scope: ProtectionScope): void {
  const held = protectionStore.getState();
  const next: Partial<ProtectionState> = {};
  for (const name of MAP_NAMES) {
    const before = held[name] as Record<string, unknown>;
    const after = maps[name] as Record<string, unknown>;
    const merged: Record<string, unknown> = {};
    let same = Object.keys(before).length === Object.keys(after).length;
    for (const [key, value] of Object.entries(after)) {
      const old = before[key];
      if (key in before && canonicalEqual(old, value)) merged[key] = old;
      else {
        merged[key] = value;
        same = false;
      }
    }
    if (!same) (next as Record<string, unknown>)[name] = merged;
  }
  if (held.scope.userId !== scope.userId || held.scope.generation !== scope.generation) next.scope = scope;
  if (Object.keys(next).length > 0) protectionStore.setState(next);
}

export const NO_SAVE_HOOK = 'Wait for backend position protection to synchronize';

type SaveHook = (change: ProtectionChange) => Promise<void>;
let saveHook: SaveHook | null = null;

/** Installs the hook changes are saved through; the returned function removes it again. */
export function installSaveHook(hook: SaveHook): () => void {
  saveHook = hook;
  return () => {
    if (saveHook === hook) saveHook = null;
  };
}

/** Hands a change to the save hook; fails with NO_SAVE_HOOK while none is installed. */
export function saveProtection(change: ProtectionChange): Promise<void> {
  if (!saveHook) return Promise.reject(new Error(NO_SAVE_HOOK));
  return saveHook(change);
}

/** One map's new value made from the held one by `update`, handed to the save hook. */
export function changeRow<N extends ProtectionMapName>(
  name: N,
  update: ProtectionMaps[N] | ((held: ProtectionMaps[N]) => ProtectionMaps[N]),
): Promise<void> {
  const held = protectionStore.getState()[name];
  const value = typeof update === 'function' ? (update as (h: ProtectionMaps[N]) => ProtectionMaps[N])(held) : update;
  return saveProtection({ [name]: value } as ProtectionChange);
}
