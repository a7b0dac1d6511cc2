import { LogIn } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { errorMessage } from '@/shared/api/client';
import { isDesktop } from '@/shared/bridge/bridge';
import { openKiteLogin } from '@/shared/desktop/open-kite-login';
import { runAccountCleanup } from '@/shared/lib/account-cleanup';
import { Alert } from '@/shared/ui/alert';
import { BrokerLogo } from '@/shared/ui/broker-logo';
import { Button } from '@/shared/ui/button';
import { postKiteLogin } from '@/zerodha-connection/api/post-kite-login';
import { claimAutoKiteLogin, clearAutoKiteLoginSuppression } from '@/zerodha-connection/lib/auto-login';

/**
 * Shown while Zerodha credentials are configured but Kite is not logged in. It asks the back end
 * for a login address and opens it in the user's browser (a pop-up outside the desktop); the
 * session gate notices the completed login on its next poll.
 */
export function KiteLoginScreen({
  credentialsConfigured,
  footer,
}: {
  credentialsConfigured: boolean;
  footer?: ReactNode;
}) {
  const [error, setError] = useState('');
  const [opening, setOpening] = useState(false);
  const [opened, setOpened] = useState(false);
  const card = useRef<HTMLElement | null>(null);

  // The screen's one control takes the focus, so Enter signs in.
  useEffect(() => card.current?.querySelector('button')?.focus(), []);

  const start = useCallback(async () => {
    setOpening(true);
    setError('');
    try {
      const { login_url } = await postKiteLogin();
      runAccountCleanup();
      if (isDesktop()) await openKiteLogin(login_url);
      else if (!window.open(login_url, 'kite-login', 'popup=yes,width=520,height=720')) {
        throw new Error('The browser blocked the Kite login window. Allow pop-ups for this page.');
      }
      setOpened(true);
    } catch (err) {
      setError(errorMessage(err));
    } finally {
      setOpening(false);
    }
  }, []);

  useEffect(() => {
    // Opening the login page in the browser is the external effect this screen exists for.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    if (credentialsConfigured && claimAutoKiteLogin()) void start();
  }, [credentialsConfigured, start]);

  return (
    <main className="centered-page">
      <section ref={card} className="card login-card">
        <BrokerLogo broker="zerodha" />
        <h1>Sign in to Zerodha Kite</h1>
        {credentialsConfigured ? (
          <p className="muted">
            {opened
              ? 'Complete the sign-in in your browser. This window continues by itself once Kite confirms the login.'
              : 'Kite signs you in through its own login page in your browser.'}
          </p>
        ) : (
          <p className="muted">Enter your Kite API key and secret in the broker accounts to sign in.</p>
        )}
        {error && <Alert>{error}</Alert>}
        {credentialsConfigured && (
          <Button
            disabled={opening}
            onClick={() => {
              clearAutoKiteLoginSuppression();
              void start();
            }}
          >
            <LogIn size={16} aria-hidden /> {opening ? 'Opening Kite login…' : opened ? 'Open Kite login again' : 'Sign in with Kite'}
          </Button>
        )}
      </section>
      {footer}
    </main>
  );
}
