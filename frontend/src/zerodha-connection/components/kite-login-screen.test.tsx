import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { resetBrokerConnectionForTests } from '@/shared/api/broker-connection';
import { KiteLoginScreen } from '@/zerodha-connection/components/kite-login-screen';
import { resetAutoKiteLoginForTests, suppressAutoKiteLogin } from '@/zerodha-connection/lib/auto-login';

const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

let loginReply: () => Response;
beforeEach(() => {
  resetBrokerConnectionForTests();
  resetAutoKiteLoginForTests();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  loginReply = () => json({ login_url: 'https://kite.example/connect/login?api_key=k', state: 's1' });
  vi.stubGlobal('fetch', vi.fn(async () => loginReply()));
});

it('starts the Kite login by itself once and says where to finish', async () => {
  const open = vi.spyOn(window, 'open').mockReturnValue({} as Window);
  render(<KiteLoginScreen credentialsConfigured />);
  expect(
    await screen.findByText('Complete the sign-in in your browser. This window continues by itself once Kite confirms the login.'),
  ).toBeInTheDocument();
  expect(open).toHaveBeenCalledWith('https://kite.example/connect/login?api_key=k', 'kite-login', 'popup=yes,width=520,height=720');
  expect(screen.getByRole('button', { name: 'Open Kite login again' })).toHaveFocus();
});

it.each([
  ['a refusal', () => json({ success: false, error: 'Kite API key is not configured.', error_type: null }, 400), 'Kite API key is not configured.'],
  ['a reply without a link', () => json({ state: 's' }), 'Kite did not provide a login link.'],
  ['a malformed reply', () => json([1, 2]), "The local API's Kite login reply was malformed."],
])('shows %s as an alert and keeps the button', async (_name, reply, text) => {
  suppressAutoKiteLogin();
  loginReply = reply;
  render(<KiteLoginScreen credentialsConfigured />);
  await userEvent.click(screen.getByRole('button', { name: 'Sign in with Kite' }));
  expect(await screen.findByRole('alert')).toHaveTextContent(text);
  expect(screen.getByRole('button', { name: 'Sign in with Kite' })).toBeEnabled();
});

it('without credentials points to the broker accounts and offers no sign-in', () => {
  render(<KiteLoginScreen credentialsConfigured={false} footer={<p>footer</p>} />);
  expect(screen.getByText('Enter your Kite API key and secret in the broker accounts to sign in.')).toBeInTheDocument();
  expect(screen.queryByRole('button', { name: /Sign in/ })).toBeNull();
  expect(fetch).not.toHaveBeenCalled();
});
