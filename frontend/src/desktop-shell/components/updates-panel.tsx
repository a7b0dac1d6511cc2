import { RefreshCw } from 'lucide-react';
import { AlertDialog } from 'radix-ui';
import { useCallback, useEffect, useState } from 'react';
import { isDesktop } from '@/shared/bridge/bridge';
import { Alert } from '@/shared/ui/alert';
import { Button } from '@/shared/ui/button';
import {
  checkForUpdate,
  installUpdate,
  listVersions,
  readAppInfo,
  type DownloadEvent,
  type UpdateStatus,
  type UpdateVersionsResponse,
} from '@/desktop-shell/api/updates';

type Busy = 'loading' | 'checking' | 'installing' | null;

interface Progress {
  downloaded: number;
  total: number;
  finished: boolean;
}

const NO_PROGRESS: Progress = { downloaded: 0, total: 0, finished: false };

const text = (err: unknown) => (err instanceof Error ? err.message : String(err));

const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium' });

function shownDate(pubDate: string): string | null {
  const d = new Date(pubDate);
  return Number.isNaN(d.getTime()) ? null : dateFormat.format(d);
}

/** The installed version, the check for a newer one, and every offered release to install. */
export function UpdatesPanel() {
  if (!isDesktop()) return <p className="muted">Updates are available only in the desktop app.</p>;
  return <DesktopUpdatesPanel />;
}

function DesktopUpdatesPanel() {
  const [installed, setInstalled] = useState('');
  const [list, setList] = useState<UpdateVersionsResponse | null>(null);
  const [result, setResult] = useState<UpdateStatus | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [progress, setProgress] = useState<Progress>(NO_PROGRESS);
  const [error, setError] = useState('');

  const loadList = useCallback(async () => {
    setBusy('loading');
    setError('');
    try {
      const reply = await listVersions();
      setInstalled(reply.currentVersion);
      setList(reply);
    } catch (err) {
      setError(text(err));
    } finally {
      setBusy(null);
    }
  }, []);

  useEffect(() => {
    const timer = window.setTimeout(() => {
      readAppInfo()
        .then((info) => setInstalled(info.currentVersion))
        .catch((err: unknown) => console.debug('Could not read the installed version:', err));
      void loadList();
    }, 0);
    return () => window.clearTimeout(timer);
  }, [loadList]);

  const check = async () => {
    setBusy('checking');
    setError('');
    setResult(null);
    try {
      setResult(await checkForUpdate());
    } catch (err) {
      setError(text(err));
    } finally {
      setBusy(null);
    }
  };

  const install = async (version: string) => {
    setConfirming(null);
    setBusy('installing');
    setError('');
    setProgress(NO_PROGRESS);
    const onEvent = (e: DownloadEvent) => {
      if (e.event === 'Started') setProgress({ downloaded: 0, total: e.data.contentLength ?? 0, finished: false });
      else if (e.event === 'Progress') setProgress((p) => ({ ...p, downloaded: p.downloaded + e.data.chunkLength }));
      else if (e.event === 'Finished') setProgress((p) => ({ ...p, finished: true }));
    };
    try {
      await installUpdate(version, onEvent);
    } catch (err) {
      setError(text(err));
    } finally {
      setBusy(null);
    }
  };

  const disabled = busy !== null;
  return (
    <div className="updates-panel">
      <div className="updates-summary box">
        <div>
          <div>
            Installed version <strong>{installed || '—'}</strong>
          </div>
          {list?.latestStable && <div className="muted small">Latest stable {list.latestStable}</div>}
        </div>
        <Button variant="outline" disabled={disabled} onClick={() => void check()}>
          <RefreshCw size={16} aria-hidden /> {busy === 'checking' ? 'Checking…' : 'Check for updates'}
        </Button>
      </div>

      {error && <Alert>{error}</Alert>}

      {result && (
        <div className="updates-status box" role="status">
          <div>{result.available ? `Version ${result.version} is available.` : 'No newer stable version is available.'}</div>
          {result.body && <div className="muted pre-line">{result.body}</div>}
          {result.available && result.version && (
            <Button disabled={disabled} onClick={() => setConfirming(result.version)}>
              Install update
            </Button>
          )}
        </div>
      )}

      {busy === 'installing' && (
        <div className="updates-progress">
          <div>{progress.finished ? 'Verifying installer…' : 'Downloading installer…'}</div>
          {progress.total > 0 ? (
            <progress aria-label="Installer download" max={progress.total} value={Math.min(progress.downloaded, progress.total)} />
          ) : (
            <progress aria-label="Installer download" max={1} />
          )}
        </div>
      )}

      <section aria-label="Available versions" className="updates-versions">
        <div className="updates-versions-head">
          <h4>Available versions</h4>
          <Button size="sm" variant="outline" disabled={disabled} onClick={() => void loadList()}>
            {busy === 'loading' ? 'Loading…' : 'Refresh list'}
          </Button>
        </div>
        {list && list.versions.length === 0 && <p className="muted">No releases are available for this device.</p>}
        {list && list.versions.length > 0 && (
          <ul className="updates-version-list">
            {list.versions.map((v) => {
              const date = v.pubDate ? shownDate(v.pubDate) : null;
              return (
                <li key={v.version} className="updates-version" aria-label={`Version ${v.version}`}>
                  <div className="updates-version-head">
                    <strong>{v.version}</strong>
                    <span className="tag">{v.channel === 'beta' ? 'Beta' : 'Stable'}</span>
                    {v.version === installed && <span className="tag">Installed</span>}
                    {date && <span className="muted small">{date}</span>}
                    {v.version !== installed && (
                      <Button
                        size="sm"
                        variant="outline"
                        aria-label={`Install version ${v.version}`}
                        disabled={disabled}
                        onClick={() => setConfirming(v.version)}
                      >
                        Install
                      </Button>
                    )}
                  </div>
                  {v.notes && <div className="muted small pre-line">{v.notes}</div>}
                </li>
              );
            })}
          </ul>
        )}
      </section>

      <AlertDialog.Root open={confirming !== null} onOpenChange={(open) => !open && setConfirming(null)}>
        <AlertDialog.Portal>
          <AlertDialog.Overlay className="dialog-overlay" />
          <AlertDialog.Content className="dialog-content dialog-small">
            <AlertDialog.Title>Install version {confirming}</AlertDialog.Title>
            <AlertDialog.Description>
              The app will close and local trading automation will stop during installation. Manage live orders and save
              your work before continuing.
            </AlertDialog.Description>
            <div className="form-actions">
              <AlertDialog.Cancel asChild>
                <Button variant="outline">Cancel</Button>
              </AlertDialog.Cancel>
              <AlertDialog.Action asChild>
                <Button onClick={() => confirming && void install(confirming)}>Install and restart</Button>
              </AlertDialog.Action>
            </div>
          </AlertDialog.Content>
        </AlertDialog.Portal>
      </AlertDialog.Root>
    </div>
  );
}
