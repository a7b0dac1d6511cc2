import { invoke } from '@/shared/bridge/bridge';

/** `open_kite_login`: opens the official Kite login page in the user's default browser. */
export async function openKiteLogin(url: string): Promise<void> {
  await invoke<null>('open_kite_login', { url });
}
