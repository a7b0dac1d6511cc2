import { useCallback, useEffect, useState } from 'react';
import { errorMessage } from '@/shared/api/client';
import { getMarketStatus } from '@/shared/api/get-market-status';
import { getMasterStatus } from '@/shared/api/get-master-status';

// Polls the local API until the broker is logged in and the instrument master's status is
// known. It never gives up; it only slows to one try every 5 seconds.

export type StartupPhase = 'backend' | 'api' | 'status' | 'ready';

export interface StartupState {
  phase: StartupPhase;
  title: string;
  detail: string;
  attempt: number;
  nextRetryMs?: number;
  canRetry: boolean;
}

export const INITIAL_STARTUP: StartupState = {
  phase: 'backend',
  title: 'Starting backend',
  detail: 'Waiting for the trading backend to finish startup and login.',
  attempt: 1,
  canRetry: false,
};

export const delayFor = (attempt: number) => Math.min(1_000 * attempt, 5_000);

function retryingState(attempt: number): StartupState {
  return {
    phase: 'api',
    title: 'Retrying backend connection',
    detail: 'The API is not reachable yet. Waiting before checking again.',
    attempt,
    canRetry: false,
  };
}

export interface StartupGate {
  state: StartupState;
  masterExists: boolean | null;
  retry: () => void;
  markMasterExists: () => void;
}

export function useStartupGate(enabled = true): StartupGate {
  const [state, setState] = useState<StartupState>(INITIAL_STARTUP);
  const [masterExists, setMasterExists] = useState<boolean | null>(null);
  const [run, setRun] = useState(0);

  useEffect(() => {
    if (!enabled) return;
    let live = true;
    let wake: (() => void) | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const wait = (ms: number) =>
      new Promise<void>((resolve) => {
        wake = resolve;
        timer = setTimeout(resolve, ms);
      });
    (async () => {
      for (let n = 1; live; n++) {
        const d = delayFor(n);
        try {
          const status = await getMarketStatus();
          if (!live) return;
          if (status?.logged_in !== true) {
            setState({
              phase: 'status',
              title: 'Waiting for login',
              detail: 'Waiting for the broker to complete sign-in.',
              attempt: n,
              nextRetryMs: d,
              canRetry: n >= 5,
            });
          } else {
            setState({
              phase: 'status',
              title: 'Loading startup status',
              detail: 'Checking the instrument master status.',
              attempt: n,
              canRetry: false,
            });
            const master = await getMasterStatus();
            if (!live) return;
            setMasterExists(master?.exists === true);
            setState({ phase: 'ready', title: 'Ready', detail: 'Startup status loaded.', attempt: n, canRetry: false });
            return;
          }
        } catch (err) {
          if (!live) return;
          console.debug('Startup initialization check failed:', err);
          setState({
            phase: 'api',
            title: 'Waiting for backend',
            detail: `Backend is still unavailable or logging in. ${err instanceof Error ? errorMessage(err) : 'Unknown error'}`,
            attempt: n,
            nextRetryMs: d,
            canRetry: n >= 3,
          });
        }
        await wait(d);
        if (!live) return;
        setState(retryingState(n + 1));
      }
    })();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
      (wake as (() => void) | null)?.();
    };
  }, [enabled, run]);

  const retry = useCallback(() => {
    setState(INITIAL_STARTUP);
    setMasterExists(null);
    setRun((r) => r + 1);
  }, []);

  const markMasterExists = useCallback(() => setMasterExists(true), []);

  return { state, masterExists, retry, markMasterExists };
}
