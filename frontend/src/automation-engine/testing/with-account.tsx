import { render, waitFor } from '@testing-library/react';
import { useEffect, type ReactNode } from 'react';
import { resetBrokerConnectionForTests, setBrokerConnection, type BrokerKey } from '@/shared/api/broker-connection';
import { SettingsProvider, useSettings, type SettingsApi } from '@/shared/settings/settings-provider';
import { fakeApi, type Answer } from '@/testing/fake-api';

// Renders `ui` inside the trading settings of a signed-in AB1234, as the terminal has them once
// the account is bound; `routes` adds local API answers.

/** The settings API of the rendered page, as of its last render. */
export const captured: { settings: SettingsApi | null } = { settings: null };

function Capture() {
  const api = useSettings();
  useEffect(() => {
    captured.settings = api;
  });
  return null;
}

export async function renderWithAccount(ui: ReactNode, broker: BrokerKey = 'zerodha', routes: Record<string, Answer> = {}) {
  resetBrokerConnectionForTests();
  setBrokerConnection(broker, { port: 4100, token: 't' });
  const sent = fakeApi({ 'GET /api/trading/account': { body: { success: true, user_id: 'AB1234' } }, ...routes });
  const page = render(
    <SettingsProvider authenticatedUserId="AB1234">
      <Capture />
      {ui}
    </SettingsProvider>,
  );
  await waitFor(() => expect(captured.settings?.settings.userId).toBe('AB1234'));
  return { page, sent };
}
