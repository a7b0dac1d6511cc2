import { BROKER_DISPLAY_NAMES, type BrokerKey } from '@/shared/api/broker-connection';

/** The broker's mark, 40 by 40, from the page's own /brokers/ folder. */
export function brokerLogoPath(broker: BrokerKey): string {
  return `/brokers/${broker}.svg`;
}

export function BrokerLogo({ broker }: { broker: BrokerKey }) {
  return (
    <img
      className="broker-logo"
      src={brokerLogoPath(broker)}
      width={40}
      height={40}
      alt={`${BROKER_DISPLAY_NAMES[broker]} logo`}
    />
  );
}
