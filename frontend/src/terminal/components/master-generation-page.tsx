import { Database, Loader2, X } from 'lucide-react';
import { Dialog } from 'radix-ui';
import { useEffect, useState, type ReactNode } from 'react';
import { errorMessage } from '@/shared/api/client';
import { getMasterProgress, type MasterProgress } from '@/shared/api/get-master-progress';
import { getMasterStatus } from '@/shared/api/get-master-status';
import { postMasterGenerate } from '@/shared/api/post-master-generate';
import { Alert } from '@/shared/ui/alert';
import { Button } from '@/shared/ui/button';

export const MASTER_POLL_MS = 1_500;

/**
 * The instrument master page: shows the generation's progress (the back end also generates by
 * itself after a login) and offers the generation dialog, opened at once when no master exists;
 * calls `onMasterExists` once a master is there.
 */
export function MasterGenerationPage({
  onMasterExists,
  openAtOnce,
  footer,
}: {
  onMasterExists: () => void;
  openAtOnce: boolean;
  footer?: ReactNode;
}) {
  const [progress, setProgress] = useState<MasterProgress | null>(null);
  const [generating, setGenerating] = useState(false);
  const [error, setError] = useState('');
  const [open, setOpen] = useState(openAtOnce);

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const poll = async () => {
      try {
        const [p, s] = await Promise.all([getMasterProgress(), getMasterStatus()]);
        if (!live) return;
        setProgress(p);
        if (s.exists === true && p.running !== true) {
          onMasterExists();
          return;
        }
      } catch {
        // The next poll tries again; the page keeps what it showed.
      }
      if (live) timer = setTimeout(() => void poll(), MASTER_POLL_MS);
    };
    void poll();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [onMasterExists]);

  async function generate() {
    setGenerating(true);
    setError('');
    try {
      const result = await postMasterGenerate();
      if (result.success !== true) throw new Error(result.message || 'Master generation failed');
      setOpen(false);
      onMasterExists();
    } catch (err) {
      setError(errorMessage(err, 'Master generation failed'));
    } finally {
      setGenerating(false);
    }
  }

  const running = generating || progress?.running === true;
  const progressLine = progress && (
    <p className="muted small" aria-live="polite">
      {running && <Loader2 className="spin inline" size={14} aria-hidden />} Stage: {progress.stage ?? 'idle'}
      {typeof progress.percent === 'number' ? ` (${progress.percent}%)` : ''}
      {progress.message ? ` — ${progress.message}` : ''}
    </p>
  );
  return (
    <main className="centered-page">
      <section className="card master-card">
        <Database size={28} aria-hidden />
        <h1>Instrument master</h1>
        <p className="muted">
          {openAtOnce
            ? 'No instrument master is available yet. It is generated from the broker’s instrument list before trading.'
            : 'Regenerate the instrument master from the broker’s instrument list.'}
        </p>
        {!open && progressLine}
        <Dialog.Root open={open} onOpenChange={(next) => !generating && setOpen(next)}>
          <Dialog.Trigger asChild>
            <Button>Generate instrument master</Button>
          </Dialog.Trigger>
          <Dialog.Portal>
            <Dialog.Overlay className="dialog-overlay" />
            <Dialog.Content className="dialog-content dialog-small">
              <Dialog.Title>Generate instrument master</Dialog.Title>
              <Dialog.Description className="muted">
                Downloads the broker’s instrument list and builds the master the terminal trades from. This takes up to a
                minute.
              </Dialog.Description>
              {progressLine}
              {error && <Alert>{error}</Alert>}
              <div className="form-actions">
                <Button disabled={running} onClick={() => void generate()}>
                  {running ? 'Generating master…' : 'Generate'}
                </Button>
                <Dialog.Close asChild>
                  <Button variant="ghost" disabled={generating}>
                    Cancel
                  </Button>
                </Dialog.Close>
              </div>
              <Dialog.Close asChild>
                <Button variant="ghost" size="icon" className="dialog-close" aria-label="Close" disabled={generating}>
                  <X size={16} aria-hidden />
                </Button>
              </Dialog.Close>
            </Dialog.Content>
          </Dialog.Portal>
        </Dialog.Root>
      </section>
      {footer}
    </main>
  );
}
