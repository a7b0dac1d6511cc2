import { useEffect, useState, type ReactNode } from 'react';
import { setBrokerConnection } from '@/shared/api/broker-connection';
import { errorMessage } from '@/shared/api/client';
import { isDesktop } from '@/shared/bridge/bridge';
import { brokerInfo } from '@/shared/desktop/broker-info';
import type { BrokerInfo } from '@/shared/desktop/types';
import { Alert } from '@/shared/ui/alert';
import { BrokerAccountsEditor } from '@/desktop-shell/components/broker-accounts-editor';

/**
 * Wraps the application. In the desktop it asks `broker_info` once, hands the local API address
 * to the client, and renders the application only when the active broker has a connection;
 * otherwise it shows onboarding with the accounts editor. It never polls: a broker becomes
 * usable through a command that restarts the application.
 */
export function BrokerGate({ children }: { children: ReactNode }) {
  const desktop = isDesktop();
  const [info, setInfo] = useState<BrokerInfo | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    if (!desktop) return;
    let live = true;
    brokerInfo()
      .then((reply) => {
        if (!live) return;
        if (reply.active && reply.connection) setBrokerConnection(reply.active, reply.connection);
        setInfo(reply);
      })
      .catch((err: unknown) => {
        if (live) setError(errorMessage(err));
      });
    return () => {
      live = false;
    };
  }, [desktop]);

  if (!desktop || info?.connection) return <>{children}</>;

  return (
    <main className="centered-page">
      <div className="narrow-column">
        <h1 className="app-title">Halvex Zurove</h1>
        {error ? (
          <Alert>{error}</Alert>
        ) : info ? (
          <>
            <p className="muted">Choose a broker and enter your API credentials to get started.</p>
            <BrokerAccountsEditor />
          </>
        ) : (
          <p className="muted">Loading broker accounts…</p>
        )}
      </div>
    </main>
  );
}
