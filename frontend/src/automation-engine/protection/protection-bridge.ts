import { useEffect, useMemo, useRef } from 'react';
import type { AutomationView } from '@/shared/desktop/automation-view';
import type { AutomationPatch } from '@/shared/desktop/automation-save';
import { automation, automationStore, isSnapshotFor, useAutomation } from '@/shared/stores/automation';
import { accountDerivatives, type KeyedPosition } from '@/automation-engine/protection/position-keys';
import {
  DOCUMENT_NAMES,
  emptyMaps,
  installSaveHook,
  MAP_NAMES,
  protectionStore,
  replaceProtection,
  type ProtectionChange,
  type ProtectionMaps,
} from '@/automation-engine/protection/protection-store';
import { useOrders } from '@/shared/stores/orders';

// The protection bridge: the protection store follows the automation view of the signed-in
// account, and the editors' changes are saved as a `rowPatch` (row protection) or a
// `globalPatch` (account and ATM-straddle limits) of that account's document.

export const WAIT_FOR_PROTECTION = 'Wait for saved protection to synchronize';

/** The protection maps of `positions`, keyed by row key, read from the view's rows. */
export function readProtection(view: AutomationView | null, userId: string, positions: readonly KeyedPosition[]): ProtectionMaps {
  const maps = emptyMaps();
  if (!isSnapshotFor(view, userId)) return maps;
  for (const name of MAP_NAMES) {
    const stored = view.settings.rows[DOCUMENT_NAMES[name]] as Record<string, unknown>;
    const out = maps[name] as Record<string, unknown>;
    for (const p of positions) {
      if (Object.hasOwn(stored, p.documentKey)) out[p.rowKey] = stored[p.documentKey];
    }
  }
  return maps;
}

/** The row patch of a change: the listed positions' values that differ from the held ones. */
export function rowPatchOf(change: ProtectionChange, positions: readonly KeyedPosition[], held: ProtectionMaps) {
  const patch: Record<string, Record<string, unknown>> = {};
  for (const name of MAP_NAMES) {
    const given = change[name] as Record<string, unknown> | undefined;
    if (!given) continue;
    const current = held[name] as Record<string, unknown>;
    for (const p of positions) {
      if (!Object.hasOwn(given, p.rowKey)) continue;
      const value = given[p.rowKey] ?? null;
      if (JSON.stringify(value) === JSON.stringify(current[p.rowKey])) continue;
      (patch[DOCUMENT_NAMES[name]] ??= {})[p.documentKey] = value;
    }
  }
  return patch;
}

/** The global patch setting `name` to `value`; ATM members carry the selected index and expiry. */
export function globalPatchOf(
  name: string,
  value: unknown,
  global: Record<string, unknown>,
  index: string,
  expiry: string,
): Record<string, unknown> {
  if (!name.startsWith('atm')) return { [name]: value };
  const selectedIndex = index || 'NIFTY';
  const patch: Record<string, unknown> = { index: selectedIndex, expiry };
  if (global.index !== selectedIndex || global.expiry !== expiry) {
    patch.atmStraddleSL = null;
    patch.atmStraddleTarget = null;
  }
  patch[name] = value;
  return patch;
}

export interface GlobalLimits {
  accountSL: number | null;
  accountTarget: number | null;
  atmStraddleSL: number | null;
  atmStraddleTarget: number | null;
  accountSLExitFraction: number;
  accountTargetExitFraction: number;
  atmStraddleSLExitFraction: number;
  atmStraddleTargetExitFraction: number;
}

const price = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const fraction = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 1);

/** The limits shown: ATM members only while the stored straddle is the selected one. */
export function globalLimits(global: Record<string, unknown>, atmMatches: boolean): GlobalLimits {
  return {
    accountSL: price(global.accountSL),
    accountTarget: price(global.accountTarget),
    atmStraddleSL: atmMatches ? price(global.atmStraddleSL) : null,
    atmStraddleTarget: atmMatches ? price(global.atmStraddleTarget) : null,
    accountSLExitFraction: fraction(global.accountSLExitFraction),
    accountTargetExitFraction: fraction(global.accountTargetExitFraction),
    atmStraddleSLExitFraction: atmMatches ? fraction(global.atmStraddleSLExitFraction) : 1,
    atmStraddleTargetExitFraction: atmMatches ? fraction(global.atmStraddleTargetExitFraction) : 1,
  };
}

export interface ProtectionBridgeInputs {
  userId: string;
  broker: string;
  selectedIndex: string;
  selectedExpiry: string;
}

export interface ProtectionBridge {
  global: Record<string, unknown>;
  atmMatches: boolean;
  ready: boolean;
  reason: string;
  changeGlobal: (name: string, value: unknown) => Promise<void>;
}

/**
 * Keeps the protection store in step with the view and, while mounted, installs the save hook
 * the editors save through.
 */
export function useProtectionBridge({ userId, broker, selectedIndex, selectedExpiry }: ProtectionBridgeInputs): ProtectionBridge {
  const snapshot = useAutomation((s) => s.snapshot);
  const rows = useOrders((s) => s.positions);
  const positions = useMemo(() => accountDerivatives(rows, userId), [rows, userId]);
  const latest = useRef(positions);

  useEffect(() => {
    latest.current = positions;
    replaceProtection(readProtection(snapshot, userId, positions), { userId, generation: broker });
  }, [snapshot, userId, broker, positions]);

  useEffect(
    () =>
      installSaveHook(async (change) => {
        if (!isSnapshotFor(automationStore.getState().snapshot, userId)) throw new Error(WAIT_FOR_PROTECTION);
        const rowPatch = rowPatchOf(change, latest.current, protectionStore.getState());
        if (Object.keys(rowPatch).length === 0) return;
        await automation.save(userId, { rowPatch });
      }),
    [userId],
  );

  const mine = isSnapshotFor(snapshot, userId);
  const global = (mine ? snapshot.settings.global : null) ?? NO_GLOBAL;
  const selected = selectedIndex || 'NIFTY';
  const atmMatches = global.index === selected && global.expiry === selectedExpiry;

  /** Saves one global member; rejects with the refusal (callers show it). */
  const changeGlobal = async (name: string, value: unknown) => {
    const view = automationStore.getState().snapshot;
    if (!isSnapshotFor(view, userId)) throw new Error(WAIT_FOR_PROTECTION);
    const patch: AutomationPatch = {
      globalPatch: globalPatchOf(name, value, view.settings.global ?? NO_GLOBAL, selectedIndex, selectedExpiry),
    };
    await automation.save(userId, patch);
  };

  return { global, atmMatches, ready: mine, reason: mine ? snapshot.reason : '', changeGlobal };
}

const NO_GLOBAL: Record<string, unknown> = {};
