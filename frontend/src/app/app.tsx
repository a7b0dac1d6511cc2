import { BrowserRouter } from 'react-router';
import { getActiveBroker } from '@/shared/api/broker-connection';
import { SettingsProvider } from '@/shared/settings/settings-provider';
import { useBrokerSessionGate } from '@/front-door/hooks/use-broker-session-gate';
import { BrokerGate } from '@/desktop-shell/components/broker-gate';
import { ApplicationShell } from '@/app/shell/application-shell';
import { useThemeEffect } from '@/app/theme/use-theme-effect';
import { useZoomShortcuts } from '@/desktop-shell/hooks/use-zoom-shortcuts';

// Theme > broker gate > router > trading settings > application shell. The orders and market
// data stores are page-wide modules, so they need no provider. The session gate runs above the
// settings so the logged-in user id can bind them.

function SessionScope() {
  const gate = useBrokerSessionGate(true, getActiveBroker());
  const loggedIn = gate.status?.logged_in === true;
  const userId = loggedIn && typeof gate.status?.user_id === 'string' ? gate.status.user_id : null;
  return (
    <SettingsProvider authenticatedUserId={userId}>
      <ApplicationShell gate={gate} />
    </SettingsProvider>
  );
}

export function App() {
  useThemeEffect();
  useZoomShortcuts();
  return (
    <BrokerGate>
      <BrowserRouter>
        <SessionScope />
      </BrowserRouter>
    </BrokerGate>
  );
}
