import { notificationHistory } from '@/shared/notifications/history';
import type { AutomationView } from '@/shared/desktop/automation-view';
import { automation } from '@/shared/stores/automation';
import { orders, type PositionRow } from '@/shared/stores/orders';
import { installFakeBridge, type FakeBridge } from '@/testing/fake-bridge';
import { makeView } from '@/testing/automation-view';
import { editStore } from '@/automation-engine/protection/price-input';
import { emptyMaps, protectionStore } from '@/automation-engine/protection/protection-store';
import { placements } from '@/automation-engine/protection/automatic-stop-loss';

// A fake automation engine behind the desktop bridge for the tests of this folder: it answers
// `automation_get` with its view and applies the row and global patches of `automation_save`
// to it the way the engine stores them, unless told to refuse.

export interface FakeEngine {
  bridge: FakeBridge;
  view: AutomationView;
  /** The patches `automation_save` was sent, in order. */
  saves: Record<string, unknown>[];
  /** When set, `automation_save` fails with this text (an empty text: a failure without one). */
  refuse: string | null;
}

export function fakeEngine(view: AutomationView = makeView()): FakeEngine {
  const engine: FakeEngine = { bridge: undefined as never, view, saves: [], refuse: null };
  engine.bridge = installFakeBridge({
    automation_get: () => engine.view,
    automation_save: (args) => {
      const patch = (args?.patch ?? {}) as Record<string, unknown>;
      engine.saves.push(patch);
      if (engine.refuse !== null) throw new Error(engine.refuse);
      const next = structuredClone(engine.view);
      const rows = next.settings.rows as Record<string, Record<string, unknown>>;
      for (const [map, entries] of Object.entries((patch.rowPatch ?? {}) as Record<string, Record<string, unknown>>)) {
        for (const [key, value] of Object.entries(entries)) rows[map]![key] = value;
      }
      if (patch.globalPatch) next.settings.global = { ...(next.settings.global ?? {}), ...(patch.globalPatch as object) };
      if (patch.execution) next.settings.execution = patch.execution;
      engine.view = next;
      return next;
    },
    automation_arm: (args) => {
      engine.view = { ...engine.view, armed: args?.armed === true };
      return engine.view;
    },
  });
  return engine;
}

/** A short NIFTY option position of AB1234 as the local API lists it. */
export function optionPosition(over: PositionRow = {}): PositionRow {
  return {
    account_id: 'AB1234',
    exchange_segment: 'NFO',
    exchange_instrument_id: 41422,
    trading_symbol: 'NIFTY26DEC24000CE',
    product_type: 'NRML',
    net_qty: -65,
    sell_qty: 65,
    buy_qty: 0,
    entry_price: 100,
    last_price: 99,
    ...over,
  };
}

export const DOC_KEY = 'NFO:41422:NRML:NIFTY26DEC24000CE';
export const ROW_KEY = 'AB1234__41422__NRML__NIFTY26DEC24000CE';

/** A fresh page: no snapshot, no positions, no protection, no edits. */
export function resetPage(): void {
  automation.reset();
  orders.reset();
  placements.clear();
  protectionStore.setState({ ...emptyMaps(), scope: { userId: '', generation: '' } });
  editStore.setState({ edits: {} });
}

/** The error texts notified so far, oldest first. */
export function errorsShown(): string[] {
  return notificationHistory
    .page(200)
    .filter((r) => r.type === 'error')
    .map((r) => r.message)
    .reverse();
}
