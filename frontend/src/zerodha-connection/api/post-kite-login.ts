import { z } from 'zod';
import { apiClient } from '@/shared/api/client';
import { parseReply } from '@/shared/api/reply-schema';

const KiteLoginReply = z.looseObject({ login_url: z.string().optional(), state: z.unknown().optional() });

export interface KiteLoginReply {
  login_url: string;
  state: string;
}

/** POST /api/auth/kite/login: ends any session and returns the Kite login address. */
export async function postKiteLogin(): Promise<KiteLoginReply> {
  const body = parseReply(KiteLoginReply, (await apiClient.post<unknown>('/api/auth/kite/login')).data, 'Kite login');
  if (typeof body.login_url !== 'string' || body.login_url === '') {
    throw new Error('Kite did not provide a login link.');
  }
  return { login_url: body.login_url, state: String(body.state ?? '') };
}
