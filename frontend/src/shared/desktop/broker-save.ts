import { invoke } from '@/shared/bridge/bridge';
import type { CredentialsPayload } from '@/shared/desktop/types';

/** `broker_save`: true when the application is restarting, false when only the profile was stored. */
export function brokerSave(credentials: CredentialsPayload): Promise<boolean> {
  return invoke<boolean>('broker_save', { credentials });
}
