import type { BrokerKey } from '@/shared/api/broker-connection';
import { apiClient } from '@/shared/api/client';

export interface SessionStatus {
  logged_in: boolean;
  credentials_configured: boolean;
  restoring_session?: boolean;
  user_id?: string | null;
  error?: unknown;
  broker?: string;
  [key: string]: unknown;
}

/** GET /api/session (the front door's session route); Fyers is asked on its own status route. */
export async function getSession(broker: BrokerKey): Promise<unknown> {
  const path = broker === 'fyers' ? '/api/auth/fyers/status' : '/api/session';
  return (await apiClient.get<unknown>(path)).data;
}
