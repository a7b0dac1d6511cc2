import { errorMessage } from '@/shared/api/client';
import { notify } from '@/shared/notifications/notify';
import { soundPlayer } from '@/shared/notifications/sound-player';
import type { PositionRow } from '@/shared/stores/orders';
import type { TradingSettings } from '@/shared/settings/trading-settings';
import { postOrders, type OrderLeg } from '@/terminal/api/post-orders';
import { batchOutcomeText } from '@/terminal/trading/order-placement-session';
import { positionSymbol } from '@/terminal/trading/position-cells';
import { netQuantity, positionToken } from '@/terminal/trading/position-mtm';
import { submissionGuard } from '@/shared/stores/submission-guard';

// Exit orders for open positions: the opposite side for a share of the open quantity, in whole
// lots, marked as exits so the back end never lets them exceed what is open.

const lotOf = (row: PositionRow) =>
  typeof row.market_lot === 'number' && row.market_lot > 0 ? row.market_lot : 1;

export function exitLeg(row: PositionRow, percent: number, settings: TradingSettings): OrderLeg | null {
  const net = netQuantity(row);
  const token = positionToken(row);
  if (net === 0 || token === null) return null;
  const lot = lotOf(row);
  const quantity = Math.floor((Math.abs(net) * percent) / 100 / lot) * lot;
  if (quantity <= 0) return null;
  return {
    exchange: String(row.exchange_segment ?? row.exchange ?? ''),
    instrument_token: token,
    transaction_type: net > 0 ? 'SELL' : 'BUY',
    product: String(row.product_type ?? row.product ?? settings.orderDefaults.productType),
    order_type: 'MARKET',
    quantity,
    validity: 'DAY',
    ...(settings.marketProtection.enabled ? { market_protection_pct: settings.marketProtection.percentage } : {}),
    exit_position: true,
  };
}

/** Places the exits; plays the `filled` sound when every slice was accepted. */
export async function exitPositions(
  rows: readonly PositionRow[],
  percent: number,
  settings: TradingSettings,
  place: typeof postOrders = postOrders,
): Promise<boolean> {
  const legs: OrderLeg[] = [];
  for (const row of rows) {
    const leg = exitLeg(row, percent, settings);
    if (leg) legs.push(leg);
    else if (netQuantity(row) !== 0 && positionToken(row) !== null) {
      // The share rounds down to no whole lot: say so for this position rather than skip it.
      const open = Math.abs(netQuantity(row));
      notify(`${positionSymbol(row)}: ${percent}% of ${open} is less than one lot of ${lotOf(row)}; it is not exited.`, 'warning');
    }
  }
  if (legs.length === 0) {
    notify('No open position is large enough to exit that share in whole lots.', 'warning');
    return false;
  }
  submissionGuard.noteSubmission();
  try {
    const result = await place(legs);
    const outcome = batchOutcomeText(result);
    notify(outcome.text, outcome.type);
    if (result.failed === 0) void soundPlayer.play('filled');
    return result.failed === 0;
  } catch (err) {
    notify(errorMessage(err, 'Exit order placement failed.'), 'error');
    return false;
  }
}
