import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { fails, installFakeBridge } from '@/testing/fake-bridge';
import { UpdatesPanel } from '@/desktop-shell/components/updates-panel';
import type { UpdateVersionInfo } from '@/desktop-shell/api/updates';

const version = (v: string, extra: Partial<UpdateVersionInfo> = {}): UpdateVersionInfo => ({
  version: v,
  channel: 'stable',
  enabled: true,
  notes: null,
  pubDate: null,
  platform: 'linux-x86_64',
  filename: `halvex-zurove-${v}.tar`,
  url: `https://u/${v}`,
  size: null,
  sha256: null,
  ...extra,
});

const list = (versions: UpdateVersionInfo[], latestStable: string | null = null) => () => ({
  currentVersion: '0.1.2',
  latestStable,
  versions,
});

describe('UpdatesPanel', () => {
  it('outside the desktop app says so and asks nothing', () => {
    render(<UpdatesPanel />);
    expect(screen.getByText('Updates are available only in the desktop app.')).toBeInTheDocument();
  });

  it('lists every offered release; the installed one has a badge and no install button', async () => {
    installFakeBridge({
      updates_app_info: () => ({ currentVersion: '0.1.2', target: 'linux', arch: 'x86_64', updaterBaseUrl: 'https://u' }),
      updates_list_versions: list(
        [
          version('0.2.0', { notes: 'One.\nTwo.', pubDate: '2026-01-15T09:30:00Z' }),
          version('0.1.2'),
          version('0.3.0-beta.1', { channel: 'beta', enabled: false }),
        ],
        '0.2.0',
      ),
    });
    render(<UpdatesPanel />);
    const installed = await screen.findByRole('listitem', { name: 'Version 0.1.2' });
    expect(within(installed).getByText('Installed')).toBeInTheDocument();
    expect(within(installed).queryByRole('button')).toBeNull();
    expect(screen.getByText('Latest stable 0.2.0')).toBeInTheDocument();
    const beta = screen.getByRole('listitem', { name: 'Version 0.3.0-beta.1' });
    expect(within(beta).getByText('Beta')).toBeInTheDocument();
    expect(within(beta).getByRole('button', { name: 'Install version 0.3.0-beta.1' })).toBeEnabled();
    const stable = screen.getByRole('listitem', { name: 'Version 0.2.0' });
    expect(within(stable).getByText('Stable')).toBeInTheDocument();
    expect(within(stable).getByText(/One\.\s*Two\./)).toBeInTheDocument();
    expect(screen.getByText('Installed version')).toHaveTextContent('Installed version 0.1.2');
  });

  it('an empty list and a check that finds nothing', async () => {
    installFakeBridge({
      updates_app_info: fails('no info'),
      updates_list_versions: list([]),
      updates_check: () => ({ available: false, currentVersion: '0.1.2', version: null, date: null, body: null, target: null }),
    });
    render(<UpdatesPanel />);
    expect(await screen.findByText('No releases are available for this device.')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    expect(await screen.findByText('No newer stable version is available.')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Install update' })).toBeNull();
  });

  it('installs after confirmation and shows the download, then the verification, then the failure', async () => {
    let finish: (v: unknown) => void = () => {};
    const bridge = installFakeBridge({
      updates_app_info: () => ({ currentVersion: '0.1.2', target: 'linux', arch: 'x86_64', updaterBaseUrl: 'https://u' }),
      updates_list_versions: list([version('0.1.0')]),
      updates_check: () => ({ available: true, currentVersion: '0.1.2', version: '0.2.0', date: null, body: 'Notes', target: 'linux-x86_64' }),
      updates_install: () =>
        new Promise((_, reject) => {
          finish = () => reject(new Error('The update signature does not match the downloaded package.'));
        }),
    });
    render(<UpdatesPanel />);
    await userEvent.click(await screen.findByRole('button', { name: 'Check for updates' }));
    expect(await screen.findByText('Version 0.2.0 is available.')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Install update' }));
    const dialog = await screen.findByRole('alertdialog', { name: 'Install version 0.2.0' });
    expect(dialog).toHaveTextContent(
      'The app will close and local trading automation will stop during installation. Manage live orders and save your work before continuing.',
    );
    await userEvent.click(within(dialog).getByRole('button', { name: 'Install and restart' }));
    const call = bridge.calls.find((c) => c.cmd === 'updates_install');
    expect(call?.args?.targetVersion).toBe('0.2.0');
    const channel = (call?.args?.onEvent as { __channel: number }).__channel;
    expect(screen.getByText('Downloading installer…')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Install version 0.1.0' })).toBeDisabled();
    act(() => bridge.send(channel, { event: 'Started', data: { contentLength: null } }));
    act(() => bridge.send(channel, { event: 'Progress', data: { chunkLength: 100 } }));
    const bar = screen.getByRole('progressbar', { name: 'Installer download' });
    expect(bar).not.toHaveAttribute('value');
    act(() => bridge.send(channel, { event: 'Started', data: { contentLength: 400 } }));
    act(() => bridge.send(channel, { event: 'Progress', data: { chunkLength: 300 } }));
    expect(screen.getByRole('progressbar', { name: 'Installer download' })).toHaveAttribute('value', '300');
    expect(screen.getByRole('progressbar', { name: 'Installer download' })).toHaveAttribute('max', '400');
    act(() => bridge.send(channel, { event: 'Finished' }));
    expect(screen.getByText('Verifying installer…')).toBeInTheDocument();
    await act(async () => finish(null));
    expect(await screen.findByRole('alert')).toHaveTextContent('The update signature does not match the downloaded package.');
    expect(screen.queryByText('Verifying installer…')).toBeNull();
    expect(screen.getByRole('button', { name: 'Install version 0.1.0' })).toBeEnabled();
  });

  it('shows a failed list as the command reported it', async () => {
    installFakeBridge({
      updates_app_info: () => ({ currentVersion: '0.1.2', target: 'linux', arch: 'x86_64', updaterBaseUrl: 'https://u' }),
      updates_list_versions: fails('versions endpoint returned status 500 Internal Server Error'),
    });
    render(<UpdatesPanel />);
    expect(await screen.findByRole('alert')).toHaveTextContent('versions endpoint returned status 500 Internal Server Error');
    expect(screen.getByText('Installed version')).toHaveTextContent('Installed version 0.1.2');
  });
});
