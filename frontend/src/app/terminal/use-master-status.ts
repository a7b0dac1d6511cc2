import { useCallback, useEffect, useRef, useState } from 'react';
import { errorMessage } from '@/shared/api/client';
import { getMasterProgress, type MasterProgress } from '@/shared/api/get-master-progress';
import { postMasterGenerate, type MasterGenerateResult } from '@/shared/api/post-master-generate';

// The instrument master's health as the terminal shows it: the error of the last refresh (empty
// when it is fine) and a retry that regenerates the master.

export const MASTER_STATUS_FAILED = 'Unable to check master refresh status. Retry the refresh.';

export interface MasterStatusApi {
  getMasterProgress: () => Promise<MasterProgress>;
  postMasterGenerate: () => Promise<MasterGenerateResult>;
}

const defaultApi: MasterStatusApi = { getMasterProgress, postMasterGenerate };

export interface MasterStatus {
  error: string;
  refreshing: boolean;
  /** Re-reads the master's progress. */
  read: () => Promise<void>;
  /** Regenerates the master; `onRefreshed` runs after a successful refresh. */
  retry: (onRefreshed: () => void) => Promise<void>;
}

export function useMasterStatus(api: MasterStatusApi = defaultApi): MasterStatus {
  const [error, setError] = useState('');
  const [refreshing, setRefreshing] = useState(false);
  const mounted = useRef(true);
  const apiRef = useRef(api);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const read = useCallback(async () => {
    try {
      const p = await apiRef.current.getMasterProgress();
      if (!mounted.current) return;
      setError(p?.stage === 'error' ? p.message || 'Master refresh failed' : '');
    } catch {
      if (mounted.current) setError(MASTER_STATUS_FAILED);
    }
  }, []);

  const retry = useCallback(async (onRefreshed: () => void) => {
    setRefreshing(true);
    try {
      const r = await apiRef.current.postMasterGenerate();
      if (r?.success !== true) throw new Error(r?.message || 'Master refresh failed');
      if (!mounted.current) return;
      setError('');
      onRefreshed();
    } catch (err) {
      if (mounted.current) setError(errorMessage(err, 'Master refresh failed; previous master retained.'));
    } finally {
      if (mounted.current) setRefreshing(false);
    }
  }, []);

  return { error, refreshing, read, retry };
}
