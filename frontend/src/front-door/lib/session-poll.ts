import { BROKER_DISPLAY_NAMES, type BrokerKey } from '@/shared/api/broker-connection';
import { errorMessage } from '@/shared/api/client';
import { isDesktop } from '@/shared/bridge/bridge';
import { backendGetStatus } from '@/shared/desktop/backend-get-status';
import { isRecord } from '@/shared/lib/storage';
import { getSession, type SessionStatus } from '@/front-door/api/get-session';

export type SessionReadiness = 'configure' | 'login' | 'ready';

export const UNEXPECTED_REPLY = 'Unexpected local API response';

export function sessionReadiness(status: Pick<SessionStatus, 'logged_in' | 'credentials_configured'>): SessionReadiness {
  if (status.credentials_configured === false) return 'configure';
  if (status.logged_in === false) return 'login';
  return 'ready';
}

async function recordedBackendError(): Promise<string> {
  if (!isDesktop()) return '';
  try {
    const s = await backendGetStatus();
    return typeof s?.error === 'string' ? s.error : '';
  } catch {
    return '';
  }
}

export interface SessionPollResult {
  status: SessionStatus | null;
  error: string;
}

/** One look at the back end: the session reply and the text the user should see. */
export async function pollSession(broker: BrokerKey): Promise<SessionPollResult> {
  const backendError = await recordedBackendError();
  try {
    const reply = await getSession(broker);
    if (
      !isRecord(reply) ||
      typeof reply.logged_in !== 'boolean' ||
      typeof reply.credentials_configured !== 'boolean'
    ) {
      throw new Error(UNEXPECTED_REPLY);
    }
    const status = reply as SessionStatus;
    const replyError = typeof status.error === 'string' ? status.error : '';
    let error = '';
    if (!status.logged_in) {
      // Fyers reports its own sign-in problem best; elsewhere the shell's record comes first.
      error = broker === 'fyers' ? replyError || backendError : backendError || replyError;
    }
    return { status, error };
  } catch (err) {
    const message = errorMessage(err, 'Local API did not respond');
    return {
      status: null,
      error:
        backendError ||
        `${BROKER_DISPLAY_NAMES[broker]} backend is unavailable: ${message}. Retry the backend or edit the saved credentials.`,
    };
  }
}
