import type { BrokerKey } from '@/shared/api/broker-connection';
import { invoke } from '@/shared/bridge/bridge';

/** `broker_select`: makes the broker active; the application restarts unless it already was. */
export async function brokerSelect(broker: BrokerKey): Promise<void> {
  await invoke<null>('broker_select', { broker });
}
