import { render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { getBrokerConnection, resetBrokerConnectionForTests } from '@/shared/api/broker-connection';
import type { BrokerInfo, ProfileStatus } from '@/shared/desktop/types';
import { fails, installFakeBridge } from '@/testing/fake-bridge';
import { BrokerAccountsEditor } from '@/desktop-shell/components/broker-accounts-editor';
import { BrokerGate } from '@/desktop-shell/components/broker-gate';

function info(active: BrokerInfo['active'], statuses: Partial<Record<string, ProfileStatus>> = {}, connection: BrokerInfo['connection'] = null): BrokerInfo {
  return {
    active,
    profiles: (['zerodha', 'kotak', 'dhan', 'fyers'] as const).map((broker) => ({ broker, status: statuses[broker] ?? 'missing' })),
    selection_error: null,
    connection,
  };
}

const account = (name: string) => screen.getByRole('region', { name });

beforeEach(() => resetBrokerConnectionForTests());

describe('BrokerAccountsEditor', () => {
  it('first start lists four accounts needing credentials; the Fyers form presets its redirect', async () => {
    installFakeBridge({ broker_info: () => info(null) });
    render(<BrokerAccountsEditor />);
    for (const name of ['Zerodha Kite', 'Zirur Odi', 'Dhan', 'Fyers']) {
      const region = await screen.findByRole('region', { name });
      expect(within(region).getByText('Credentials required')).toBeInTheDocument();
      expect(within(region).getByRole('img', { name: `${name} logo` })).toHaveAttribute('src', expect.stringMatching(/^\/brokers\//));
    }
    await userEvent.click(within(account('Fyers')).getByRole('button', { name: 'Add credentials' }));
    const fyers = account('Fyers');
    expect(within(fyers).getByLabelText('Fyers registered redirect URI')).toHaveValue('http://127.0.0.1:3000/api/auth/fyers/callback');
    for (const input of within(fyers).getAllByRole('textbox')) expect(input).toBeRequired();
    expect(within(fyers).getByLabelText('Fyers app secret')).toHaveAttribute('type', 'password');
    expect(within(fyers).getByLabelText('Fyers app secret')).toHaveAttribute('autocomplete', 'new-password');
    expect(within(fyers).getByLabelText('Fyers app ID')).toHaveAttribute('autocomplete', 'off');
    expect(within(fyers).getByRole('button', { name: 'Save and connect' })).toBeInTheDocument();
  });

  it('a saved Kotak account shows its non-secret values and refuses an unchanged submit', async () => {
    const bridge = installFakeBridge({
      broker_info: () => info('kotak', { kotak: 'saved' }),
      broker_edit_info: () => ({ values: { mobile_number: '+919876543210', ucc: 'UC1' }, saved_fields: ['consumer_key', 'mobile_number', 'ucc', 'totp_secret', 'mpin'] }),
    });
    render(<BrokerAccountsEditor />);
    await userEvent.click(await within(await screen.findByRole('region', { name: 'Zirur Odi' })).findByRole('button', { name: 'Edit credentials' }));
    const kotak = account('Zirur Odi');
    expect(within(kotak).getByLabelText('Registered mobile number with country code')).toHaveValue('+919876543210');
    expect(within(kotak).getByLabelText('Registered mobile number with country code')).toHaveAttribute('inputmode', 'tel');
    for (const label of ['Kotak API access token', 'Authenticator setup key (Base32)', 'Six-digit MPIN']) {
      const input = within(kotak).getByLabelText(label);
      expect(input).toHaveValue('');
      expect(input).toHaveAttribute('placeholder', 'Saved securely — leave unchanged');
      expect(input).not.toBeRequired();
    }
    await userEvent.click(within(kotak).getByRole('button', { name: 'Save and connect' }));
    // The page's own finding stays beside the first field, which takes the focus; no banner.
    const first = within(kotak).getByLabelText('Kotak API access token');
    expect(first).toHaveAttribute('aria-invalid', 'true');
    expect(first).toHaveAccessibleDescription('Enter at least one credential to update.');
    expect(first).toHaveFocus();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(bridge.calls.map((c) => c.cmd)).not.toContain('broker_save');
  });

  it('opening a form focuses its first field; a failed submit marks each wrong field and focuses the first', async () => {
    const bridge = installFakeBridge({ broker_info: () => info(null) });
    render(<BrokerAccountsEditor />);
    await userEvent.click(await within(await screen.findByRole('region', { name: 'Dhan' })).findByRole('button', { name: 'Add credentials' }));
    const dhan = account('Dhan');
    expect(within(dhan).getByLabelText('Dhan client ID')).toHaveFocus();
    expect(within(dhan).getByText(/saved encrypted on this computer/)).toBeInTheDocument();
    expect(within(dhan).queryByText(/DPAPI/)).toBeNull();
    await userEvent.type(within(dhan).getByLabelText('Dhan client ID'), '1100012345');
    await userEvent.type(within(dhan).getByLabelText('Six-digit Dhan PIN'), '12ab');
    await userEvent.click(within(dhan).getByRole('button', { name: 'Save and connect' }));
    const pin = within(dhan).getByLabelText('Six-digit Dhan PIN');
    const key = within(dhan).getByLabelText('Authenticator setup key (Base32)');
    expect(pin).toHaveFocus();
    expect(pin).toHaveAttribute('aria-invalid', 'true');
    expect(pin).toHaveAccessibleDescription('Six-digit Dhan PIN must be six digits.');
    expect(key).toHaveAccessibleDescription('Authenticator setup key (Base32) is required.');
    expect(within(dhan).getByLabelText('Dhan client ID')).not.toHaveAttribute('aria-invalid');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(bridge.calls.map((c) => c.cmd)).not.toContain('broker_save');
  });

  it('changing only the MPIN sends all five fields and stays busy while restarting', async () => {
    const bridge = installFakeBridge({
      broker_info: () => info('kotak', { kotak: 'saved' }),
      broker_edit_info: () => ({ values: { mobile_number: '+919876543210', ucc: 'UC1' }, saved_fields: ['consumer_key', 'mobile_number', 'ucc', 'totp_secret', 'mpin'] }),
      broker_save: () => true,
    });
    render(<BrokerAccountsEditor />);
    await userEvent.click(await within(await screen.findByRole('region', { name: 'Zirur Odi' })).findByRole('button', { name: 'Edit credentials' }));
    await userEvent.type(screen.getByLabelText('Six-digit MPIN'), '123456');
    await userEvent.click(screen.getByRole('button', { name: 'Save and connect' }));
    expect(await screen.findByText('Applying broker changes…')).toBeInTheDocument();
    const save = bridge.calls.find((c) => c.cmd === 'broker_save');
    expect(save?.args).toEqual({
      credentials: { broker: 'kotak', consumer_key: '', mobile_number: '+919876543210', ucc: 'UC1', totp_secret: '', mpin: '123456' },
    });
    expect(screen.getByRole('button', { name: 'Saving…' })).toBeDisabled();
  });

  it('saving Dhan while Zerodha is active refreshes the list and offers Use Dhan', async () => {
    let dhan: ProfileStatus = 'missing';
    const bridge = installFakeBridge({
      broker_info: () => info('zerodha', { zerodha: 'saved', dhan }),
      broker_save: () => {
        dhan = 'saved';
        return false;
      },
      broker_select: () => null,
    });
    render(<BrokerAccountsEditor />);
    await userEvent.click(await within(await screen.findByRole('region', { name: 'Dhan' })).findByRole('button', { name: 'Add credentials' }));
    const form = account('Dhan');
    expect(within(form).getByLabelText('Dhan client ID')).toHaveAttribute('inputmode', 'numeric');
    await userEvent.type(within(form).getByLabelText('Dhan client ID'), ' 1100 ');
    await userEvent.type(within(form).getByLabelText('Six-digit Dhan PIN'), '654321');
    await userEvent.type(within(form).getByLabelText('Authenticator setup key (Base32)'), 'jbsw y3dp ehpk 3pxp==');
    await userEvent.click(within(form).getByRole('button', { name: 'Save credentials' }));
    expect(await within(account('Dhan')).findByRole('button', { name: 'Use Dhan' })).toBeInTheDocument();
    expect(bridge.calls.find((c) => c.cmd === 'broker_save')?.args).toEqual({
      credentials: { broker: 'dhan', client_id: '1100', pin: '654321', totp_secret: 'JBSWY3DPEHPK3PXP' },
    });
    expect(within(account('Zerodha Kite')).getByText('Selected broker')).toBeInTheDocument();
    expect(within(account('Zerodha Kite')).queryByRole('button', { name: /Reconnect/ })).toBeNull();
    await userEvent.click(within(account('Dhan')).getByRole('button', { name: 'Use Dhan' }));
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'broker_select', args: { broker: 'dhan' } });
    expect(await screen.findByText('Applying broker changes…')).toBeInTheDocument();
  });

  it.each([
    ['zerodha', 'Kite API secret', ' abc def= ', ' abc def= '.trim()],
    ['fyers', 'Fyers app secret', ' s e c= ', 's e c='],
  ] as const)('only trims the %s secret', async (broker, label, typed, sent) => {
    const bridge = installFakeBridge({ broker_info: () => info(null), broker_save: () => true });
    render(<BrokerAccountsEditor />);
    const name = broker === 'zerodha' ? 'Zerodha Kite' : 'Fyers';
    await userEvent.click(await within(await screen.findByRole('region', { name })).findByRole('button', { name: 'Add credentials' }));
    await userEvent.type(screen.getByLabelText(label), typed);
    for (const input of within(account(name)).getAllByRole('textbox')) {
      if (!(input as HTMLInputElement).value) await userEvent.type(input, 'x');
    }
    await userEvent.click(screen.getByRole('button', { name: 'Save and connect' }));
    await screen.findByText('Applying broker changes…');
    const creds = bridge.calls.find((c) => c.cmd === 'broker_save')?.args?.credentials as Record<string, string>;
    expect(creds[broker === 'zerodha' ? 'api_secret' : 'app_secret']).toBe(sent);
  });

  it('an unreadable account opens an empty, required form without fetching; errors keep the form', async () => {
    const bridge = installFakeBridge({
      broker_info: () => info('zerodha', { zerodha: 'unreadable' }),
      broker_save: fails('Enter a valid Kite API key and secret.'),
    });
    render(<BrokerAccountsEditor />);
    const z = await screen.findByRole('region', { name: 'Zerodha Kite' });
    expect(within(z).getByText('Saved credentials need to be replaced')).toBeInTheDocument();
    await userEvent.click(within(z).getByRole('button', { name: 'Edit credentials' }));
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['broker_info']);
    expect(screen.getByLabelText('Kite API key')).toBeRequired();
    await userEvent.type(screen.getByLabelText('Kite API key'), 'key');
    await userEvent.type(screen.getByLabelText('Kite API secret'), 'sec ret');
    await userEvent.click(screen.getByRole('button', { name: 'Save and connect' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('Enter a valid Kite API key and secret.');
    expect(screen.getByLabelText('Kite API key')).toHaveValue('key');
    expect(screen.getByRole('button', { name: 'Save and connect' })).toBeEnabled();
  });

  it('an active Dhan account offers Reconnect, which calls backend_retry', async () => {
    const bridge = installFakeBridge({ broker_info: () => info('dhan', { dhan: 'saved' }), backend_retry: () => null });
    render(<BrokerAccountsEditor />);
    await userEvent.click(await within(await screen.findByRole('region', { name: 'Dhan' })).findByRole('button', { name: 'Reconnect Dhan' }));
    expect(bridge.calls.at(-1)?.cmd).toBe('backend_retry');
  });

  it('a failing broker_edit_info leaves the form closed with the retained-credentials text', async () => {
    installFakeBridge({ broker_info: () => info('dhan', { dhan: 'saved' }), broker_edit_info: fails('x') });
    render(<BrokerAccountsEditor />);
    await userEvent.click(await within(await screen.findByRole('region', { name: 'Dhan' })).findByRole('button', { name: 'Edit credentials' }));
    expect(screen.getByRole('alert')).toHaveTextContent('Unable to load the saved profile. Your encrypted credentials have been retained; retry opening the editor.');
    expect(screen.queryByLabelText('Dhan client ID')).toBeNull();
  });

  it('never writes typed secrets to storage', async () => {
    installFakeBridge({ broker_info: () => info(null) });
    render(<BrokerAccountsEditor />);
    await userEvent.click(await within(await screen.findByRole('region', { name: 'Zerodha Kite' })).findByRole('button', { name: 'Add credentials' }));
    await userEvent.type(screen.getByLabelText('Kite API secret'), 'TOPSECRET');
    await userEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    const dump = JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage });
    expect(dump).not.toContain('TOPSECRET');
  });
});

describe('BrokerGate', () => {
  it('renders the children at once outside the desktop', () => {
    render(<BrokerGate>app</BrokerGate>);
    expect(screen.getByText('app')).toBeInTheDocument();
  });

  it('hands the connection over before the children render', async () => {
    installFakeBridge({ broker_info: () => info('dhan', { dhan: 'saved' }, { port: 4321, token: 'f'.repeat(64) }) });
    function Child() {
      return <span>port {getBrokerConnection()?.port}</span>;
    }
    render(
      <BrokerGate>
        <Child />
      </BrokerGate>,
    );
    expect(await screen.findByText('port 4321')).toBeInTheDocument();
  });

  it('shows onboarding without a connection, and only the error when broker_info fails', async () => {
    installFakeBridge({ broker_info: () => info(null) });
    const r = render(<BrokerGate>app</BrokerGate>);
    expect(await screen.findByText('Choose a broker and enter your API credentials to get started.')).toBeInTheDocument();
    expect(screen.queryByText('app')).toBeNull();
    r.unmount();
    installFakeBridge({ broker_info: fails('Unable to locate local app data.') });
    render(<BrokerGate>app</BrokerGate>);
    expect(await screen.findByRole('alert')).toHaveTextContent('Unable to locate local app data.');
    expect(screen.queryByText('Choose a broker and enter your API credentials to get started.')).toBeNull();
  });
});
