import { Loader2, RefreshCw } from 'lucide-react';
import type { ReactNode } from 'react';
import { Button } from '@/shared/ui/button';
import type { StartupState } from '@/desktop-shell/hooks/use-startup-gate';

export function StartupStatusScreen({
  state,
  onRetry,
  footer,
}: {
  state: StartupState;
  onRetry: () => void;
  footer?: ReactNode;
}) {
  return (
    <main className="centered-page">
      <section className="card startup-card" aria-live="polite">
        <Loader2 className="spin" size={28} aria-hidden />
        <h1>{state.title}</h1>
        <p className="muted">{state.detail}</p>
        {state.attempt > 0 && (
          <p className="muted small">
            Attempt {state.attempt}
            {state.nextRetryMs !== undefined && `, retrying in ${Math.ceil(state.nextRetryMs / 1000)}s`}
          </p>
        )}
        {state.canRetry && (
          <Button variant="outline" size="sm" onClick={onRetry}>
            <RefreshCw size={14} aria-hidden /> Retry now
          </Button>
        )}
      </section>
      {footer}
    </main>
  );
}
