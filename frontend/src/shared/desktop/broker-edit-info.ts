import type { BrokerKey } from '@/shared/api/broker-connection';
import { invoke } from '@/shared/bridge/bridge';
import type { BrokerEditInfo } from '@/shared/desktop/types';

/** `broker_edit_info`: the saved non-secret values and the names of the saved fields. */
export function brokerEditInfo(broker: BrokerKey): Promise<BrokerEditInfo> {
  return invoke<BrokerEditInfo>('broker_edit_info', { broker });
}
