import { apiClient } from '@/shared/api/client';
import { runAccountCleanup } from '@/shared/lib/account-cleanup';
import { suppressAutoKiteLogin } from '@/zerodha-connection/lib/auto-login';

export const KITE_LOGOUT_FAILED = 'Kite logout failed; please retry.';

/** POST /api/auth/kite/logout; afterwards the login screen waits for the user to sign in again. */
export async function zerodhaLogout(): Promise<void> {
  let ok = false;
  try {
    const body = (await apiClient.post<{ success?: boolean }>('/api/auth/kite/logout')).data;
    ok = body?.success === true;
  } catch {
    ok = false;
  }
  if (!ok) throw new Error(KITE_LOGOUT_FAILED);
  suppressAutoKiteLogin();
  runAccountCleanup();
}
