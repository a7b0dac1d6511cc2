import { LogIn } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { DEFAULT_FYERS_REDIRECT_URI } from '@/shared/api/broker-connection';
import { errorMessage } from '@/shared/api/client';
import { isDesktop } from '@/shared/bridge/bridge';
import { openFyersLogin } from '@/shared/desktop/open-fyers-login';
import { runAccountCleanup } from '@/shared/lib/account-cleanup';
import { Alert } from '@/shared/ui/alert';
import { BrokerLogo } from '@/shared/ui/broker-logo';
import { Button } from '@/shared/ui/button';
import { getFyersLogin } from '@/fyers-connection/api/get-fyers-login';

export const FYERS_POPUP_BLOCKED = 'Allow the browser popup and retry Fyers sign-in.';

function failureText(err: unknown): string {
  return err instanceof Error ? errorMessage(err) : String(err);
}

/**
 * Shown while Fyers is the active broker and not signed in. It asks the back end for the Fyers
 * sign-in address and opens it in the user's browser; the session gate notices the completed
 * sign-in on its next poll. Without credentials it says what to set up.
 */
export function FyersLoginScreen({
  configured,
  sessionError,
  footer,
}: {
  configured: boolean;
  sessionError: string;
  footer?: ReactNode;
}) {
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const card = useRef<HTMLElement | null>(null);

  // The screen's one control takes the focus, so Enter signs in.
  useEffect(() => card.current?.querySelector('button')?.focus(), []);

  const start = useCallback(async () => {
    setBusy(true);
    setError('');
    try {
      const url = await getFyersLogin();
      runAccountCleanup();
      if (isDesktop()) {
        await openFyersLogin(url);
      } else {
        const popup = window.open(url, 'halvex-fyers-login');
        if (!popup) throw new Error(FYERS_POPUP_BLOCKED);
        // The broker's page gets no handle back to the terminal.
        popup.opener = null;
      }
    } catch (err) {
      setError(failureText(err));
    } finally {
      setBusy(false);
    }
  }, []);

  const shown = error || sessionError;
  return (
    <main className="centered-page">
      <section ref={card} className="card login-card">
        <div className="login-header">
          <BrokerLogo broker="fyers" />
          <h1>Fyers</h1>
        </div>
        {configured ? (
          <>
            <p className="muted">Sign in to Fyers in your browser to continue.</p>
            <Button disabled={busy} onClick={() => void start()}>
              <LogIn size={16} aria-hidden /> {busy ? 'Opening Fyers…' : 'Log in to Fyers'}
            </Button>
          </>
        ) : (
          <>
            <p className="muted">Create a Fyers API app and register the redirect URI.</p>
            <pre className="login-code">
              <code>{DEFAULT_FYERS_REDIRECT_URI}</code>
            </pre>
            <p className="muted">Enter your app ID, app secret, client ID and registered redirect URI in Broker accounts.</p>
          </>
        )}
        {shown && <Alert>{shown}</Alert>}
      </section>
      {footer}
    </main>
  );
}
