// Where the local API listens, as `broker_info` reported it. Set once by the broker gate; a broker
// switch restarts the whole application, so nothing ever clears it.

export const BROKER_KEYS = ['zerodha', 'kotak', 'dhan', 'fyers'] as const;
export type BrokerKey = (typeof BROKER_KEYS)[number];

export const BROKER_DISPLAY_NAMES: Record<BrokerKey, string> = {
  zerodha: 'Zerodha Kite',
  kotak: 'Zirur Odi',
  dhan: 'Dhan',
  fyers: 'Fyers',
};

/** Brokers whose back end holds the orders of unknown outcome itself and names them in its health reply. */
export const HOLDING_BROKERS: ReadonlySet<BrokerKey> = new Set<BrokerKey>(['dhan', 'fyers']);

export const DEFAULT_FYERS_REDIRECT_URI = 'http://127.0.0.1:3000/api/auth/fyers/callback';

export interface LocalConnection {
  port: number;
  token: string;
}

export type SocketChannel = 'market' | 'trading';

let activeBroker: BrokerKey | null = null;
let connection: LocalConnection | null = null;

export function isBrokerKey(value: unknown): value is BrokerKey {
  return typeof value === 'string' && (BROKER_KEYS as readonly string[]).includes(value);
}

export function setBrokerConnection(broker: BrokerKey, conn: LocalConnection): void {
  activeBroker = broker;
  connection = { port: conn.port, token: conn.token };
}

export function getActiveBroker(): BrokerKey {
  return activeBroker ?? 'zerodha';
}

export function getBrokerConnection(): LocalConnection | null {
  return connection;
}

/** Local-storage keys that must not leak between brokers carry the broker once it is known. */
export function brokerScopedKey(key: string): string {
  return activeBroker ? `broker:${activeBroker}:${key}` : key;
}

export function brokerSocketUrl(channel: SocketChannel, fallback: string): string {
  if (!connection) return fallback;
  return `ws://127.0.0.1:${connection.port}/ws/${channel}?session=${encodeURIComponent(connection.token)}`;
}

/** Test seam: forget the connection, as a fresh page would. */
export function resetBrokerConnectionForTests(): void {
  activeBroker = null;
  connection = null;
}
