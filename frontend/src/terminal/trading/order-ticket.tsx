import { memo } from 'react';
import { useSettings } from '@/shared/settings/settings-provider';
import { Button } from '@/shared/ui/button';
import { orderSession, placeSession, useOrderSession } from '@/terminal/trading/order-placement-session';

// The order ticket: the legs picked from the option chain, placed together as one batch.

export const OrderPlacementSession = memo(function OrderPlacementSession({ ordersDisabled }: { ordersDisabled: string }) {
  const { settings } = useSettings();
  const legs = useOrderSession((s) => s.legs);
  const placing = useOrderSession((s) => s.placing);
  const error = useOrderSession((s) => s.error);
  if (legs.length === 0 && !error) return null;
  return (
    <section className="order-ticket" aria-label="Order ticket">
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
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
      <div className="ticket-actions">
        <Button size="sm" disabled={placing || legs.length === 0 || ordersDisabled !== ''} onClick={() => void placeSession(settings)}>
          {placing ? 'Placing…' : legs.length === 1 ? 'Place 1 order' : `Place ${legs.length} orders`}
        </Button>
        <Button size="sm" variant="outline" disabled={placing} onClick={() => orderSession.clear()}>
          Clear
        </Button>
      </div>
    </section>
  );
});
