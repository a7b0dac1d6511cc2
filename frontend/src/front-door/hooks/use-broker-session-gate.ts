import { useCallback, useEffect, useState } from 'react';
import type { BrokerKey } from '@/shared/api/broker-connection';
import { errorMessage } from '@/shared/api/client';
import { isDesktop } from '@/shared/bridge/bridge';
import { backendRetry } from '@/shared/desktop/backend-retry';
import type { SessionStatus } from '@/front-door/api/get-session';
import { pollSession } from '@/front-door/lib/session-poll';

export const SESSION_POLL_MS = 1_500;

export interface BrokerSessionGate {
  status: SessionStatus | null;
  error: string;
  retry: () => Promise<void>;
}

/**
 * Polls the active broker's session (1.5 s after each answer) while enabled. The poll goes on
 * after login, so a session lost later shows up in the next result.
 */
export function useBrokerSessionGate(enabled: boolean, broker: BrokerKey = 'zerodha'): BrokerSessionGate {
  const [status, setStatus] = useState<SessionStatus | null>(null);
  const [error, setError] = useState('');
  const [seen, setSeen] = useState({ enabled, broker });
  if (seen.enabled !== enabled || seen.broker !== broker) {
    setSeen({ enabled, broker });
    setStatus(null);
    setError('');
  }

  useEffect(() => {
    if (!enabled) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const poll = async () => {
      const result = await pollSession(broker);
      if (!live) return;
      setStatus(result.status);
      setError(result.error);
      timer = setTimeout(() => void poll(), SESSION_POLL_MS);
    };
    void poll();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [enabled, broker]);

  const retry = useCallback(async () => {
    try {
      if (isDesktop()) await backendRetry();
      setError('');
    } catch (err) {
      setError(errorMessage(err));
    }
  }, []);

  return { status, error, retry };
}
