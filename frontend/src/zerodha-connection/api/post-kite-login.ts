import { apiClient } from '@/shared/api/client';

export interface KiteLoginReply {
  login_url: string;
  state: string;
}

/** POST /api/auth/kite/login: ends any session and returns the Kite login address. */
export async function postKiteLogin(): Promise<KiteLoginReply> {
  const body = (await apiClient.post<Partial<KiteLoginReply>>('/api/auth/kite/login')).data;
  if (typeof body?.login_url !== 'string' || body.login_url === '') {
    throw new Error('Kite did not provide a login link.');
  }
  return { login_url: body.login_url, state: String(body.state ?? '') };
}
