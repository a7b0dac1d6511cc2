import { apiClient } from '@/shared/api/client';
import { runAccountCleanup } from '@/shared/lib/account-cleanup';

export const FYERS_LOGOUT_FAILED = 'Fyers logout failed. Please retry.';

/** POST /api/auth/fyers/logout; the session gate's next poll shows the login screen again. */
export async function fyersLogout(): Promise<void> {
  let ok = false;
  try {
    const body = (await apiClient.post<{ success?: unknown }>('/api/auth/fyers/logout')).data;
    ok = body?.success === true;
  } catch {
    ok = false;
  }
  if (!ok) throw new Error(FYERS_LOGOUT_FAILED);
  runAccountCleanup();
}
