import { memo, useRef } from 'react';
import { useSettings } from '@/shared/settings/settings-provider';
import { Button } from '@/shared/ui/button';
import { orderSession, placeSession, useOrderSession, type PlacedSell } from '@/terminal/trading/order-placement-session';

// The order ticket: the legs picked from the option chain, placed together as one batch. After a
// placement the ticket stays with its outcome and takes the focus, so a keyboard user is not
// dropped on the page body when the Place button goes away.

export interface OrderPlacementSessionProps {
  ordersDisabled: string;
  /** Told of the sell legs that reached the broker (the automatic stop-loss follows them). */
  onSold?: (sold: PlacedSell[]) => void;
}

export const OrderPlacementSession = memo(function OrderPlacementSession({ ordersDisabled, onSold }: OrderPlacementSessionProps) {
  const { settings } = useSettings();
  const legs = useOrderSession((s) => s.legs);
  const placing = useOrderSession((s) => s.placing);
  const error = useOrderSession((s) => s.error);
  const placed = useOrderSession((s) => s.placed);
  const box = useRef<HTMLElement>(null);
  const place = async () => {
    await placeSession(settings, undefined, onSold);
    box.current?.focus();
  };
  if (legs.length === 0 && !error && !placed) return null;
  return (
    <section className="order-ticket" aria-label="Order ticket" ref={box} tabIndex={-1}>
      <ul className="ticket-legs">
        {legs.map((l) => (
          <li key={l.id}>
            <span className={l.side === 'BUY' ? 'profit' : 'loss'}>{l.side}</span> {l.index} {l.strike} {l.optionType} ×{' '}
            {l.quantity}
            <button type="button" className="icon-btn" aria-label={`Remove ${l.side} ${l.strike} ${l.optionType}`} onClick={() => orderSession.removeLeg(l.id)}>
              ×
            </button>
          </li>
        ))}
      </ul>
      {placed && (
        <p role="status" className="muted">
          {placed}
        </p>
      )}
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
      <div className="ticket-actions">
        {legs.length > 0 && (
          <Button size="sm" disabled={placing || ordersDisabled !== ''} onClick={() => void place()}>
            {placing ? 'Placing…' : legs.length === 1 ? 'Place 1 order' : `Place ${legs.length} orders`}
          </Button>
        )}
        <Button size="sm" variant="outline" disabled={placing} onClick={() => orderSession.clear()}>
          {legs.length > 0 ? 'Clear' : 'Close'}
        </Button>
      </div>
    </section>
  );
});
