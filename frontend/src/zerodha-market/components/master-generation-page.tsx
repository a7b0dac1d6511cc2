import { Database, Loader2 } from 'lucide-react';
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
 * itself after a login) and lets the user start a generation; calls `onMasterExists` once a
 * master is there.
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

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const poll = async () => {
      try {
        const [p, s] = await Promise.all([getMasterProgress(), getMasterStatus()]);
        if (!live) return;
        setProgress(p);
        if (s?.exists === true && p?.running !== true) {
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
      if (result?.success !== true) throw new Error(result?.message || 'Master generation failed');
      onMasterExists();
    } catch (err) {
      setError(errorMessage(err, 'Master generation failed'));
    } finally {
      setGenerating(false);
    }
  }

  const running = generating || progress?.running === true;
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
        {progress && (
          <p className="muted small" aria-live="polite">
            {running && <Loader2 className="spin inline" size={14} aria-hidden />} Stage: {progress.stage ?? 'idle'}
            {typeof progress.percent === 'number' ? ` (${progress.percent}%)` : ''}
            {progress.message ? ` — ${progress.message}` : ''}
          </p>
        )}
        {error && <Alert>{error}</Alert>}
        <Button disabled={running} onClick={() => void generate()}>
          {running ? 'Generating master…' : 'Generate instrument master'}
        </Button>
      </section>
      {footer}
    </main>
  );
}
