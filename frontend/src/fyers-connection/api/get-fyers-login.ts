import { apiClient } from '@/shared/api/client';

export const FYERS_NO_LOGIN_LINK = 'Fyers did not provide a login link.';

/** GET /api/auth/fyers/login: the address of the Fyers sign-in page. */
export async function getFyersLogin(): Promise<string> {
  const body = (await apiClient.get<unknown>('/api/auth/fyers/login')).data as
    | { success?: unknown; login_url?: unknown }
    | null;
  // Only an explicit success with an address counts; an empty address would open a blank page.
  if (body?.success !== true || typeof body.login_url !== 'string' || body.login_url === '') {
    throw new Error(FYERS_NO_LOGIN_LINK);
  }
  return body.login_url;
}
