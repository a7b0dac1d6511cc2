import { z } from 'zod';
import type { TradingSettings } from '@/shared/settings/trading-settings';
import type { PositionRow } from '@/shared/stores/orders';
import { setExitFraction, setLevel, switchTrailing } from '@/automation-engine/protection/editors';
import { accountDerivatives, rowKeyOf } from '@/automation-engine/protection/position-keys';
import { lastPriceOf } from '@/automation-engine/protection/protection-cells';

// The chart windows' protection actions, run in the main window through the same editors as the
// positions table: a stop-loss or target price (`level`), an exit fraction (`fraction`) and the
// trailing switch (`trailing`) of the chart's open position.

const Kind = z.enum(['SL', 'TP']);
const Token = z.number().int().positive();
export const ProtectionAction = z.discriminatedUnion('type', [
  z.object({ type: z.literal('level'), instrument_token: Token, kind: Kind, price: z.number().nullable() }),
  z.object({ type: z.literal('fraction'), instrument_token: Token, kind: Kind, fraction: z.number() }),
  z.object({ type: z.literal('trailing'), instrument_token: Token, enabled: z.boolean() }),
]);
export type ProtectionAction = z.infer<typeof ProtectionAction>;

export const NO_CHART_POSITION = 'No open position for this chart.';

const netQty = (row: PositionRow) => Number(row.net_qty ?? row.quantity) || 0;
const tokenOf = (row: PositionRow) => Number(row.exchange_instrument_id ?? row.instrument_token);

/** Runs one protection action on the account's open position in the chart's instrument. */
export async function runProtectionAction(
  raw: unknown,
  positions: readonly PositionRow[],
  settings: TradingSettings,
): Promise<void> {
  const parsed = ProtectionAction.safeParse(raw);
  if (!parsed.success) throw new Error('The chart action is incomplete.');
  const action = parsed.data;
  const row = accountDerivatives(positions, settings.userId).find(
    (p) => tokenOf(p.row) === action.instrument_token && netQty(p.row) !== 0,
  )?.row;
  if (!row) throw new Error(NO_CHART_POSITION);
  switch (action.type) {
    case 'level':
      await setLevel(row, action.kind, action.price, lastPriceOf(row), settings);
      return;
    case 'fraction':
      await setExitFraction(rowKeyOf(row), action.kind, action.fraction);
      return;
    case 'trailing':
      await switchTrailing(row, action.enabled, lastPriceOf(row), settings);
      return;
  }
}
