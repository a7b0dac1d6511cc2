import type { BrokerKey } from '@/shared/api/broker-connection';

export type ProfileStatus = 'missing' | 'saved' | 'unreadable';

export interface BackendConnection {
  port: number;
  token: string;
}

export interface BrokerProfileEntry {
  broker: BrokerKey;
  status: ProfileStatus;
}

export interface BrokerInfo {
  active: BrokerKey | null;
  profiles: BrokerProfileEntry[];
  selection_error: string | null;
  connection: BackendConnection | null;
}

export interface BrokerEditInfo {
  values: Record<string, string>;
  saved_fields: string[];
}

export interface BackendStatus {
  error: string | null;
}

/** A credential set as `broker_save` reads it: the broker tag plus that broker's fields. */
export type CredentialsPayload = { broker: BrokerKey } & Record<string, string>;
