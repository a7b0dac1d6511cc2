import { invoke } from '@/shared/bridge/bridge';

/** `open_fyers_login`: opens the Fyers login page in the user's default browser. */
export async function openFyersLogin(url: string): Promise<void> {
  await invoke<null>('open_fyers_login', { url });
}
