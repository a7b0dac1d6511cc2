import { fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useEffect } from 'react';
import { optionChainViewStore, GREEKS } from '@/shared/settings/option-chain-view';
import { SettingsProvider, useSettings } from '@/shared/settings/settings-provider';
import { installFakeBridge } from '@/testing/fake-bridge';
import { TradingSettingsDialog } from '@/desktop-shell/components/trading-settings-dialog';

const latest: { current: ReturnType<typeof useSettings> | null } = { current: null };
function Probe() {
  const api = useSettings();
  useEffect(() => {
    latest.current = api;
  });
  return null;
}

function renderDialog() {
  const onClose = vi.fn();
  render(
    <SettingsProvider authenticatedUserId={null}>
      <Probe />
      <TradingSettingsDialog isOpen onClose={onClose} />
    </SettingsProvider>,
  );
  return { onClose, settings: () => latest.current!.settings };
}

const nav = () => screen.getByRole('navigation', { name: 'Settings sections' });
const open = async (label: string) => userEvent.click(within(nav()).getByRole('button', { name: label }));

describe('TradingSettingsDialog', () => {
  afterEach(() => optionChainViewStore.setState({ selectedGreeks: { straddle: [...GREEKS], strangle: [...GREEKS] } }));

  it('opens on Index Configuration and snaps a freeze limit to the lot size when left', async () => {
    const { settings } = renderDialog();
    expect(screen.getByRole('heading', { name: 'Index Configuration' })).toBeInTheDocument();
    expect(screen.getByText('Configure lot sizes, freeze limits, and default quantities per index.')).toBeInTheDocument();
    const cell = screen.getByLabelText('NIFTY Freeze Limit');
    await userEvent.clear(cell);
    await userEvent.type(cell, '1000');
    expect(settings().freezeLimits.NIFTY).toBe(1000);
    expect(cell).toHaveAttribute('title', 'Must be multiple of lot size (65)');
    expect(cell).toHaveAttribute('aria-invalid', 'true');
    await userEvent.tab();
    expect(settings().freezeLimits.NIFTY).toBe(975);
    expect(screen.getByLabelText('NIFTY Freeze Limit')).not.toHaveAttribute('title');

    await userEvent.clear(cell);
    await userEvent.type(cell, '20000');
    await userEvent.tab();
    expect(settings().freezeLimits.NIFTY).toBe(10000);
    expect(screen.getByLabelText('NIFTY Freeze Limit')).toHaveAttribute('title', 'Must be multiple of lot size (65)');

    const lot = screen.getByLabelText('SENSEX Lot Size');
    await userEvent.clear(lot);
    await userEvent.type(lot, '2000');
    await userEvent.tab();
    expect(settings().lotSizes.SENSEX).toBe(2000);
    expect(lot).toHaveAttribute('title', 'Must be 1-1000');
    expect(screen.queryByLabelText('NIFTYNEXT50 Lot Size')).toBeNull();
  });

  it('keeps trigger ticks within 1-20 and settles the protection percentage when left', async () => {
    const { settings } = renderDialog();
    await open('Risk & Protection');
    const ticks = screen.getByLabelText('Trigger Confirmation Ticks');
    await userEvent.clear(ticks);
    expect(settings().triggerTicks).toBe(1);
    await userEvent.clear(ticks);
    await userEvent.type(ticks, '30');
    expect(settings().triggerTicks).toBe(20);

    expect(screen.queryByLabelText('Protection %')).toBeNull();
    await userEvent.click(screen.getByRole('switch', { name: 'Market Protection (convert market orders to limit)' }));
    const pct = screen.getByLabelText('Protection %');
    for (const [typed, kept] of [
      ['0.04', 0.1],
      ['3.27', 3.3],
    ] as const) {
      await userEvent.clear(pct);
      await userEvent.type(pct, typed);
      expect(settings().marketProtection.percentage).toBe(Number(typed));
      await userEvent.tab();
      expect(settings().marketProtection.percentage).toBe(kept);
    }
    expect(screen.getByText('BUY at LTP+3.3%, SELL at LTP-3.3%')).toBeInTheDocument();
    await userEvent.clear(pct);
    await userEvent.type(pct, '12');
    expect(screen.getByText('Must be 0.1-10%')).toBeInTheDocument();
  });

  it('searches labels and keywords without changing the section shown', async () => {
    renderDialog();
    const search = screen.getByPlaceholderText('Search settings...');
    await userEvent.type(search, 'downgrade');
    expect(within(nav()).getAllByRole('group').map((g) => g.getAttribute('aria-label'))).toEqual(['Application']);
    expect(within(nav()).getByRole('button', { name: 'Updates' })).toBeInTheDocument();
    expect(screen.getByRole('heading', { name: 'Index Configuration' })).toBeInTheDocument();
    await userEvent.clear(search);
    await userEvent.type(search, 'zzz');
    expect(screen.getByText('No settings found')).toBeInTheDocument();
  });

  it('lists broker accounts only inside the desktop app', () => {
    renderDialog();
    expect(within(nav()).queryByRole('button', { name: 'Broker accounts' })).toBeNull();
    expect(within(nav()).getAllByRole('group').map((g) => g.getAttribute('aria-label'))).toEqual([
      'Trading',
      'Account',
      'Application',
    ]);
  });

  it('shows broker accounts first in the Account group inside the desktop app', () => {
    installFakeBridge({ broker_info: () => new Promise(() => {}) });
    renderDialog();
    const account = within(nav()).getByRole('group', { name: 'Account' });
    expect(within(account).getAllByRole('button').map((b) => b.textContent?.trim())).toEqual(['Broker accounts', 'Account Info']);
  });

  it('unchecking every straddle greek restores all six', async () => {
    renderDialog();
    await open('Option Chain');
    for (const g of ['IV', 'Delta', 'Gamma', 'Theta', 'Vega']) {
      await userEvent.click(screen.getByLabelText(`Straddle Greek Columns ${g}`));
    }
    expect(optionChainViewStore.getState().selectedGreeks.straddle).toEqual(['rho']);
    await userEvent.click(screen.getByLabelText('Straddle Greek Columns Rho'));
    expect(optionChainViewStore.getState().selectedGreeks.straddle).toEqual([...GREEKS]);
    expect(screen.getByLabelText('Straddle Greek Columns IV')).toBeChecked();
  });

  it('hedge distances are clamped and hinted with the strike step', async () => {
    const { settings } = renderDialog();
    await open('Trailing SL & Auto-Hedge');
    await userEvent.click(screen.getByRole('switch', { name: 'Default Strike Distance for Auto-Hedge' }));
    const nifty = screen.getByLabelText('NIFTY Strike Distance');
    await userEvent.clear(nifty);
    expect(settings().autoHedge.strikeDistance.NIFTY).toBe(5);
    fireEvent.change(nifty, { target: { value: '3' } });
    expect(screen.getByText('50pt steps (150pt away)')).toBeInTheDocument();
    fireEvent.change(nifty, { target: { value: '35' } });
    expect(settings().autoHedge.strikeDistance.NIFTY).toBe(20);
    await userEvent.selectOptions(screen.getByLabelText('Ratio'), '1:4');
    expect(settings().trailingSL).toEqual({ mode: 'profit', ratio: '1:4' });
  });

  it('resets after confirmation and closes with the close button', async () => {
    const { settings, onClose } = renderDialog();
    await open('Order Defaults');
    await userEvent.selectOptions(screen.getByLabelText('Product Type'), 'MIS');
    expect(settings().orderDefaults.productType).toBe('MIS');
    await userEvent.click(screen.getByRole('button', { name: 'Reset to defaults' }));
    expect(screen.getByText('Reset all settings to default?')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'No' }));
    expect(settings().orderDefaults.productType).toBe('MIS');
    await userEvent.click(screen.getByRole('button', { name: 'Reset to defaults' }));
    await userEvent.click(screen.getByRole('button', { name: 'Yes' }));
    expect(settings().orderDefaults.productType).toBe('NRML');
    await userEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalled();
  });

  it('account info falls back to the user id and dashes', async () => {
    renderDialog();
    await open('Account Info');
    const section = screen.getByRole('region', { name: 'Account Info' });
    expect(section).toHaveTextContent('Account TypeUnknown');
    expect(section).toHaveTextContent('User ID-');
    expect(section).toHaveTextContent('Trading Client ID-');
    expect(section).not.toHaveTextContent('Mapped Client IDs');
  });
});
