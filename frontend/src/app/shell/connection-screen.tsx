import { RefreshCw } from 'lucide-react';
import type { ReactNode } from 'react';
import { BROKER_DISPLAY_NAMES, type BrokerKey } from '@/shared/api/broker-connection';
import { BrokerLogo } from '@/shared/ui/broker-logo';
import { Button } from '@/shared/ui/button';

/** The broker's logo and name, one status line, and, where it can help, "Retry backend". */
export function ConnectionScreen({
  broker,
  error,
  restoring,
  onRetry,
  footer,
}: {
  broker: BrokerKey;
  error: string;
  restoring: boolean;
  onRetry: () => void;
  footer?: ReactNode;
}) {
  const name = BROKER_DISPLAY_NAMES[broker];
  const text = error || (restoring ? `Waiting for ${name} to validate the session…` : `Connecting to ${name}…`);
  return (
    <main className="centered-page">
      <section className="card connection-card">
        <BrokerLogo broker={broker} />
        <h1>{name}</h1>
        <p role={error ? 'alert' : 'status'} className={error ? 'error-text' : 'muted'}>
          {text}
        </p>
        {(error || broker !== 'zerodha') && (
          <Button variant="outline" onClick={onRetry}>
            <RefreshCw size={14} aria-hidden /> Retry backend
          </Button>
        )}
      </section>
      {footer}
    </main>
  );
}
