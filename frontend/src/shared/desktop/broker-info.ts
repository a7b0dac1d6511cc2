import { invoke } from '@/shared/bridge/bridge';
import type { BrokerInfo } from '@/shared/desktop/types';

/** `broker_info`: the four accounts, the active broker and, when usable, the local API address. */
export function brokerInfo(): Promise<BrokerInfo> {
  return invoke<BrokerInfo>('broker_info');
}
