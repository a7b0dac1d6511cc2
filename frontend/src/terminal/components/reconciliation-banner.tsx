import { useEffect, useRef, useState } from 'react';
import { apiClient } from '@/shared/api/client';
import { BROKER_DISPLAY_NAMES, HOLDING_BROKERS, type BrokerKey } from '@/shared/api/broker-connection';
import { getTradingHealth } from '@/shared/api/get-trading-health';
import { Button } from '@/shared/ui/button';
import { postPositionsRefresh } from '@/terminal/api/post-positions-refresh';
import '@/terminal/components/reconciliation-banner.css';

// The unknown-order banner: while the back end holds orders of unknown outcome it says so, lets
// the user refresh the broker's order book and positions, and only after that clear the hold for
// exactly the ids the refresh read. Brokers that keep no such hold get nothing, not even a poll.

export const POLL_INTERVAL_MS = 2_000;

interface ReconciliationBannerProps {
  /** The active broker; only those of HOLDING_BROKERS poll and show. */
  broker: BrokerKey;
  /** Reloads the host's own order book and positions; awaited. */
  onRefresh: () => Promise<void>;
}

const succeeded = (body: unknown) => typeof body === 'object' && body !== null && (body as { success?: unknown }).success === true;

function holdCount(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  return Number.isFinite(n) ? n : 0;
}

export function ReconciliationBanner({ broker, onRefresh }: ReconciliationBannerProps) {
  const name = BROKER_DISPLAY_NAMES[broker];
  const [count, setCount] = useState(0);
  const [reviewed, setReviewed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [reviewedIds, setReviewedIds] = useState<string[]>([]);
  const lastIds = useRef('');
  const holding = HOLDING_BROKERS.has(broker);

  useEffect(() => {
    if (!holding) return undefined;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      try {
        const health = await getTradingHealth();
        if (!live) return;
        const ids = health.pending_unknown_ids ?? [];
        const text = JSON.stringify(ids);
        if (text !== lastIds.current) setReviewed(false);
        lastIds.current = text;
        setCount(holdCount((health as { pending_unknown?: unknown }).pending_unknown));
      } catch {
        // A failed poll keeps the banner as it is.
      }
      if (live) timer = setTimeout(() => void poll(), POLL_INTERVAL_MS);
    };
    void poll();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [holding]);

  const refresh = async () => {
    setBusy(true);
    setError('');
    try {
      const ids: unknown = (await getTradingHealth()).pending_unknown_ids;
      if (!Array.isArray(ids) || !ids.every((id) => typeof id === 'string')) throw new Error('malformed ids');
      const [book, positions] = await Promise.all([apiClient.get<unknown>('/api/trading/orders'), apiClient.get<unknown>('/api/trading/positions')]);
      if (!succeeded(book.data) || !succeeded(positions.data)) throw new Error('refresh refused');
      await onRefresh();
      setReviewedIds([...ids]);
      setReviewed(true);
    } catch {
      setError(`${name} orders and positions could not be refreshed. Reconnect and retry.`);
    } finally {
      setBusy(false);
    }
  };

  const clear = async () => {
    setBusy(true);
    setError('');
    try {
      if (!(await postPositionsRefresh(reviewedIds))) throw new Error('clear refused');
      await onRefresh();
      setCount(0);
      setReviewed(false);
    } catch {
      setError(`${name} could not clear the hold. Refresh and review the broker reports again.`);
      setReviewed(false);
    } finally {
      setBusy(false);
    }
  };

  if (!holding || count === 0) return null;
  return (
    <section role="status" className="reconciliation-banner">
      <p>
        A {name} order has an unknown result. Review the refreshed order book and positions before clearing the hold or retrying. An order may already
        have reached the broker.
      </p>
      {error !== '' && <p role="alert">{error}</p>}
      <div className="reconciliation-actions">
        <Button size="sm" variant="outline" disabled={busy} onClick={() => void refresh()}>
          Refresh {name} orders and positions
        </Button>
        {reviewed && (
          <Button size="sm" variant="destructive" disabled={busy} onClick={() => void clear()}>
            I reviewed the broker orders; clear hold
          </Button>
        )}
      </div>
    </section>
  );
}
