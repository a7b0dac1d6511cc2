import { invoke } from '@/shared/bridge/bridge';
import type { BackendStatus } from '@/shared/desktop/types';

/** `backend_get_status`: the last back-end failure text, or null. */
export function backendGetStatus(): Promise<BackendStatus> {
  return invoke<BackendStatus>('backend_get_status');
}
