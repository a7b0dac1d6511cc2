import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { resetBrokerConnectionForTests, setBrokerConnection } from '@/shared/api/broker-connection';
import { registerAccountCleanup } from '@/shared/lib/account-cleanup';
import { deferred } from '@/testing/deferred';
import { fakeApi, type Answer } from '@/testing/fake-api';
import { fails, installFakeBridge } from '@/testing/fake-bridge';
import { FyersLoginScreen } from '@/fyers-connection/components/fyers-login-screen';
import { fyersLogout } from '@/fyers-connection/api/post-fyers-logout';

const LOGIN = 'https://api-t1.fyers.in/api/v3/generate-authcode?client_id=XC4EOD1ZB6-100&state=s1';
const ok: Answer = { body: { success: true, login_url: LOGIN } };

let cleanups = 0;
let unregister: () => void;
beforeEach(() => {
  resetBrokerConnectionForTests();
  setBrokerConnection('fyers', { port: 4100, token: 't' });
  vi.spyOn(console, 'error').mockImplementation(() => {});
  cleanups = 0;
  unregister = registerAccountCleanup(() => {
    cleanups += 1;
  });
  window.sessionStorage.setItem('management-row-sls', '{}');
});
afterEach(() => unregister());

const press = () => userEvent.click(screen.getByRole('button', { name: 'Log in to Fyers' }));

it('configured: says where to sign in, and the button reads "Opening Fyers…" and is disabled while busy', async () => {
  const reply = deferred<Response>();
  vi.stubGlobal('fetch', vi.fn(() => reply.promise));
  const open = vi.spyOn(window, 'open').mockReturnValue({} as Window);
  render(<FyersLoginScreen configured sessionError="" />);
  expect(screen.getByText('Sign in to Fyers in your browser to continue.')).toBeInTheDocument();
  const logo = screen.getByRole('img', { name: 'Fyers logo' });
  expect(logo).toHaveAttribute('src', '/brokers/fyers.svg');
  expect(logo).toHaveAttribute('width', '40');
  expect(logo).toHaveAttribute('height', '40');
  expect(screen.getByRole('heading', { name: 'Fyers' })).toBeInTheDocument();
  expect(screen.getByRole('button', { name: 'Log in to Fyers' })).toHaveFocus();
  await press();
  expect(screen.getByRole('button', { name: 'Opening Fyers…' })).toBeDisabled();
  await act(async () => reply.resolve(new Response(JSON.stringify({ success: true, login_url: LOGIN }))));
  expect(await screen.findByRole('button', { name: 'Log in to Fyers' })).toBeEnabled();
  expect(open).toHaveBeenCalledWith(LOGIN, 'halvex-fyers-login');
  expect(screen.queryByRole('alert')).toBeNull();
});

it('not configured: the three set-up lines with the example redirect URL in a code block, no button, and the session error', () => {
  const sent = fakeApi({});
  render(<FyersLoginScreen configured={false} sessionError="Fyers credentials are incomplete." footer={<p>footer</p>} />);
  expect(screen.getByText('Create a Fyers API app and register the redirect URI.')).toBeInTheDocument();
  const code = screen.getByText('http://127.0.0.1:3000/api/auth/fyers/callback');
  expect(code.tagName).toBe('CODE');
  expect(
    screen.getByText('Enter your app ID, app secret, client ID and registered redirect URI in Broker accounts.'),
  ).toBeInTheDocument();
  expect(screen.queryByRole('button')).toBeNull();
  expect(screen.getByRole('alert')).toHaveTextContent('Fyers credentials are incomplete.');
  expect(screen.getByText('footer')).toBeInTheDocument();
  expect(sent).toHaveLength(0);
});

it('shows nothing in the alert line when there is neither an error nor a session error', () => {
  render(<FyersLoginScreen configured sessionError="" />);
  expect(screen.queryByRole('alert')).toBeNull();
});

it.each([
  ['without login_url', { success: true }],
  ['with success "true"', { success: 'true', login_url: LOGIN }],
  ['with an empty login_url', { success: true, login_url: '' }],
  ['with success false', { success: false, login_url: LOGIN }],
])('a reply %s shows "Fyers did not provide a login link." and runs no clean-up', async (_name, body) => {
  fakeApi({ 'GET /api/auth/fyers/login': { body } });
  const open = vi.spyOn(window, 'open');
  render(<FyersLoginScreen configured sessionError="Session expired" />);
  await press();
  expect(await screen.findByRole('alert')).toHaveTextContent('Fyers did not provide a login link.');
  expect(cleanups).toBe(0);
  expect(window.sessionStorage.getItem('management-row-sls')).toBe('{}');
  expect(open).not.toHaveBeenCalled();
});

it('in a plain browser opens the popup named halvex-fyers-login and cuts its opener, after the clean-up', async () => {
  fakeApi({ 'GET /api/auth/fyers/login': ok });
  const popup = { opener: window } as unknown as Window;
  let cleanedFirst = false;
  vi.spyOn(window, 'open').mockImplementation(() => {
    cleanedFirst = cleanups === 1;
    return popup;
  });
  render(<FyersLoginScreen configured sessionError="" />);
  await press();
  expect(await screen.findByRole('button', { name: 'Log in to Fyers' })).toBeEnabled();
  expect(window.open).toHaveBeenCalledWith(LOGIN, 'halvex-fyers-login');
  expect(popup.opener).toBeNull();
  expect(cleanedFirst).toBe(true);
  expect(window.sessionStorage.getItem('management-row-sls')).toBeNull();
});

it('a blocked popup shows its text with the clean-up already done, and pressing again retries', async () => {
  const sent = fakeApi({ 'GET /api/auth/fyers/login': ok });
  const open = vi.spyOn(window, 'open').mockReturnValueOnce(null).mockReturnValueOnce({} as Window);
  render(<FyersLoginScreen configured sessionError="" />);
  await press();
  expect(await screen.findByRole('alert')).toHaveTextContent('Allow the browser popup and retry Fyers sign-in.');
  expect(cleanups).toBe(1);
  expect(window.sessionStorage.getItem('management-row-sls')).toBeNull();
  await press();
  await vi.waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
  expect(open).toHaveBeenCalledTimes(2);
  expect(sent.filter((r) => r.path === '/api/auth/fyers/login')).toHaveLength(2);
});

it('inside the desktop application hands the address to open_fyers_login and opens no popup', async () => {
  fakeApi({ 'GET /api/auth/fyers/login': ok });
  const bridge = installFakeBridge({ open_fyers_login: () => null });
  const open = vi.spyOn(window, 'open');
  render(<FyersLoginScreen configured sessionError="" />);
  await press();
  await vi.waitFor(() => expect(bridge.calls).toEqual([{ cmd: 'open_fyers_login', args: { url: LOGIN } }]));
  expect(open).not.toHaveBeenCalled();
  expect(cleanups).toBe(1);
});

it.each([
  [
    'a refused request',
    { status: 400, body: { success: false, error: 'Fyers app ID is not configured.' } },
    {},
    'Fyers app ID is not configured.',
  ],
  [
    'a refused command',
    ok,
    { open_fyers_login: fails('Only the official Fyers login URL can be opened') },
    'Only the official Fyers login URL can be opened',
  ],
  ['a failing browser start', ok, { open_fyers_login: fails('Unable to open the default browser') }, 'Unable to open the default browser'],
])('%s shows its message and keeps the button', async (_name, reply, commands, text) => {
  fakeApi({ 'GET /api/auth/fyers/login': reply });
  if (Object.keys(commands).length > 0) installFakeBridge(commands);
  render(<FyersLoginScreen configured sessionError="Session expired" />);
  await press();
  expect(await screen.findByRole('alert')).toHaveTextContent(text);
  expect(screen.getByRole('button', { name: 'Log in to Fyers' })).toBeEnabled();
});

it('a command failing with a non-error value shows its text form', async () => {
  fakeApi({ 'GET /api/auth/fyers/login': ok });
  installFakeBridge({
    open_fyers_login: () => {
      throw 42;
    },
  });
  render(<FyersLoginScreen configured sessionError="" />);
  await press();
  expect(await screen.findByRole('alert')).toHaveTextContent('42');
});

describe('fyersLogout', () => {
  it.each([
    ['a reply without success', { body: {} }],
    ['success "true"', { body: { success: 'true' } }],
    ['a refusal', { status: 500, body: { success: false, error: 'boom' } }],
  ] as [string, Answer][])('fails on %s with the retry text and runs no clean-up', async (_name, reply) => {
    fakeApi({ 'POST /api/auth/fyers/logout': reply });
    await expect(fyersLogout()).rejects.toThrow('Fyers logout failed. Please retry.');
    expect(cleanups).toBe(0);
    expect(window.sessionStorage.getItem('management-row-sls')).toBe('{}');
  });

  it('runs the clean-up after a successful logout', async () => {
    const sent = fakeApi({ 'POST /api/auth/fyers/logout': { body: { success: true } } });
    await fyersLogout();
    expect(sent.map((r) => `${r.method} ${r.path}`)).toEqual(['POST /api/auth/fyers/logout']);
    expect(cleanups).toBe(1);
    expect(window.sessionStorage.getItem('management-row-sls')).toBeNull();
  });
});
