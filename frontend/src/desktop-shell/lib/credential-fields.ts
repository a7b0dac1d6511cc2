import type { BrokerKey } from '@/shared/api/broker-connection';

// The accounts editor's form per broker, in form order. Secret fields are password inputs whose
// saved value the page never sees.

export interface CredentialField {
  key: string;
  label: string;
  secret: boolean;
}

export const CREDENTIAL_FIELDS: Record<BrokerKey, CredentialField[]> = {
  zerodha: [
    { key: 'api_key', label: 'Kite API key', secret: false },
    { key: 'api_secret', label: 'Kite API secret', secret: true },
  ],
  kotak: [
    { key: 'consumer_key', label: 'Kotak API access token', secret: true },
    { key: 'mobile_number', label: 'Registered mobile number with country code', secret: false },
    { key: 'ucc', label: 'Client code (UCC)', secret: false },
    { key: 'totp_secret', label: 'Authenticator setup key (Base32)', secret: true },
    { key: 'mpin', label: 'Six-digit MPIN', secret: true },
  ],
  dhan: [
    { key: 'client_id', label: 'Dhan client ID', secret: false },
    { key: 'pin', label: 'Six-digit Dhan PIN', secret: true },
    { key: 'totp_secret', label: 'Authenticator setup key (Base32)', secret: true },
  ],
  fyers: [
    { key: 'app_id', label: 'Fyers app ID', secret: false },
    { key: 'app_secret', label: 'Fyers app secret', secret: true },
    { key: 'client_id', label: 'Fyers client ID', secret: false },
    { key: 'redirect_uri', label: 'Fyers registered redirect URI', secret: false },
  ],
};

export type InputMode = 'numeric' | 'tel' | 'url' | undefined;

export function inputModeOf(broker: BrokerKey, key: string): InputMode {
  if (key === 'pin' || key === 'mpin' || (broker === 'dhan' && key === 'client_id')) return 'numeric';
  if (key === 'mobile_number') return 'tel';
  if (key === 'redirect_uri') return 'url';
  return undefined;
}

/** Authenticator keys are often copied in spaced, lower-case groups with padding. */
export function cleanSetupKey(broker: BrokerKey, key: string, value: string): string {
  if (key !== 'totp_secret' || (broker !== 'kotak' && broker !== 'dhan')) return value;
  return value.replace(/[\s=]/g, '').toUpperCase();
}
