import { invoke } from '@/shared/bridge/bridge';

/** `backend_retry`: starts the back end again (or restarts the application for some brokers). */
export async function backendRetry(): Promise<void> {
  await invoke<null>('backend_retry');
}
