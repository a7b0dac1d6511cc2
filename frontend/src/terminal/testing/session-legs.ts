import type { SessionLeg } from '@/terminal/trading/order-placement-session';

/** A NIFTY leg of the order ticket; its token is the strike with 1 for calls, 2 for puts. */
export function sessionLeg(strike: number, optionType: 'CE' | 'PE', side: 'BUY' | 'SELL' = 'SELL'): Omit<SessionLeg, 'id'> {
  return {
    index: 'NIFTY',
    expiry: '2026-12-24',
    exchange: 'NFO',
    strike,
    optionType,
    instrumentToken: strike * 10 + (optionType === 'CE' ? 1 : 2),
    side,
    quantity: 65,
  };
}
