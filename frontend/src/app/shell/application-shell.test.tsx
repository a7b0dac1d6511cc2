import { render, screen } from '@testing-library/react';
import { MemoryRouter, useLocation } from 'react-router';
import { resetBrokerConnectionForTests, setBrokerConnection, type BrokerKey } from '@/shared/api/broker-connection';
import { SettingsProvider } from '@/shared/settings/settings-provider';
import type { SessionStatus } from '@/front-door/api/get-session';
import { resetAutoKiteLoginForTests } from '@/zerodha-connection/lib/auto-login';
import { ApplicationShell } from '@/app/shell/application-shell';

const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } });

function Where() {
  return <div data-testid="path">{useLocation().pathname}</div>;
}

function renderShell(broker: BrokerKey, status: SessionStatus | null, error = '', path = '/') {
  setBrokerConnection(broker, { port: 4100, token: 't' });
  const gate = { status, error, retry: vi.fn(async () => {}) };
  render(
    <MemoryRouter initialEntries={[path]}>
      <SettingsProvider authenticatedUserId={null}>
        <ApplicationShell gate={gate} />
      </SettingsProvider>
      <Where />
    </MemoryRouter>,
  );
  return gate;
}

let masterExists = false;
beforeEach(() => {
  resetBrokerConnectionForTests();
  resetAutoKiteLoginForTests();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(window, 'open').mockImplementation(() => null);
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      if (url.endsWith('/api/market/status')) return json({ logged_in: true, ws_connected: false });
      if (url.endsWith('/api/market/master/status')) return json({ exists: masterExists });
      if (url.endsWith('/api/market/master/progress')) return json({ running: false, stage: 'idle', percent: 0, message: '' });
      if (url.endsWith('/api/market/option-chain')) return json({ underlyings: [], selection: null, expiries: [] });
      return json({ success: true });
    }),
  );
  vi.stubGlobal(
    'WebSocket',
    class {
      static OPEN = 1;
      static CONNECTING = 0;
      readyState = 0;
      close() {}
      send() {}
    },
  );
});

it.each(['kotak', 'dhan'] as const)('a %s session not yet logged in shows the connection screen with Retry backend', async (broker) => {
  const gate = renderShell(broker, { logged_in: false, credentials_configured: true });
  expect(screen.getByRole('status')).toHaveTextContent(/^Connecting to (Zirur Odi|Dhan)…$/);
  screen.getByRole('button', { name: /Retry backend/ }).click();
  expect(gate.retry).toHaveBeenCalled();
  expect(screen.queryByText(/Sign in/)).toBeNull();
});

it('shows the recorded failure as an alert while there is no status', () => {
  renderShell('zerodha', null, 'Broker backend stopped');
  expect(screen.getByRole('alert')).toHaveTextContent('Broker backend stopped');
  expect(screen.getByRole('button', { name: /Retry backend/ })).toBeInTheDocument();
});

it('waits for a restoring Kite session without a retry button', () => {
  renderShell('zerodha', { logged_in: false, credentials_configured: true, restoring_session: true });
  expect(screen.getByRole('status')).toHaveTextContent('Waiting for Zerodha Kite to validate the session…');
  expect(screen.queryByRole('button', { name: /Retry backend/ })).toBeNull();
});

it('shows the Kite login screen for a configured Zerodha session that is not logged in', async () => {
  renderShell('zerodha', { logged_in: false, credentials_configured: true });
  expect(screen.getByRole('heading', { name: 'Sign in to Zerodha Kite' })).toBeInTheDocument();
});

it.each([
  [true, 'Sign in to Fyers in your browser to continue.'],
  [false, 'Create a Fyers API app and register the redirect URI.'],
])('a Fyers session not logged in (configured %s) shows the Fyers login screen with the gate\'s error', (configured, line) => {
  renderShell('fyers', { logged_in: false, credentials_configured: configured }, 'Fyers session expired');
  expect(screen.getByRole('heading', { name: 'Fyers' })).toBeInTheDocument();
  expect(screen.getByText(line)).toBeInTheDocument();
  expect(screen.getByRole('alert')).toHaveTextContent('Fyers session expired');
  expect(screen.queryByRole('button', { name: /Retry backend/ })).toBeNull();
});

it.each([
  [false, '/', '/generate-master'],
  [false, '/app', '/generate-master'],
  [true, '/', '/app'],
])('with master %s, %s lands on %s', async (exists, from, to) => {
  masterExists = exists;
  renderShell('zerodha', { logged_in: true, credentials_configured: true, user_id: 'AB1' }, '', from);
  await screen.findByText(to === '/app' ? 'Option Chain' : 'Instrument master');
  expect(screen.getByTestId('path')).toHaveTextContent(to);
});

it('goes on from the master page to the terminal once the master it was sent for exists', async () => {
  masterExists = false;
  renderShell('fyers', { logged_in: true, credentials_configured: true, user_id: 'XY01234' });
  await screen.findByText('No instrument master is available yet. It is generated from the broker’s instrument list before trading.');
  expect(screen.getByTestId('path')).toHaveTextContent('/generate-master');
  masterExists = true;
  await screen.findByText('Option Chain', {}, { timeout: 5000 });
  expect(screen.getByTestId('path')).toHaveTextContent('/app');
});

it('stays on the master page reached with a master, for a regeneration', async () => {
  masterExists = true;
  renderShell('zerodha', { logged_in: true, credentials_configured: true, user_id: 'AB1' }, '', '/generate-master');
  await screen.findByText('Regenerate the instrument master from the broker’s instrument list.');
  await new Promise((r) => setTimeout(r, 1_800)); // one more poll of the page
  expect(screen.getByTestId('path')).toHaveTextContent('/generate-master');
});
