import { Dialog } from 'radix-ui';
import { useState, type ReactNode } from 'react';
import { HOLDING_BROKERS, type BrokerKey } from '@/shared/api/broker-connection';
import { getTradingHealth } from '@/shared/api/get-trading-health';
import { isDesktop } from '@/shared/bridge/bridge';
import { notify } from '@/shared/notifications/notify';
import { useSettings } from '@/shared/settings/settings-provider';
import { executionPreferences } from '@/shared/settings/execution-preferences';
import { automation, isSnapshotFor, useAutomation } from '@/shared/stores/automation';
import { Button } from '@/shared/ui/button';
import '@/automation-engine/automation.css';

// The automation banner: why the engine is paused or disarmed, the arm switch, and the two
// actions that release a hold (an order of unknown outcome, a queued follow-up leg). Shown only
// inside the desktop program.

export const SYNCHRONIZING = 'Synchronizing client automation';
const CLEAR_CONFIRM =
  'Confirm you reviewed the broker order book and positions for the unknown order. Clearing it allows you to arm these rules again.';
const DISCARD_CONFIRM = 'Discard the queued leg? Any orders already filled will remain in your broker account.';

// Dismissed notices, for the rest of the page's life.
const dismissed = new Set<string>();

const failure = (err: unknown, fallback: string) => notify(err instanceof Error && err.message ? err.message : fallback, 'error');

interface Confirmation {
  title: string;
  text: string;
  ids?: string[];
  action: string;
  run: () => Promise<unknown>;
}

export function AutomationBanner({ broker }: { broker: BrokerKey }) {
  const { settings } = useSettings();
  const userId = settings.userId;
  const snapshot = useAutomation((s) => s.snapshot);
  const [, setDismissals] = useState(0);
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState<Confirmation | null>(null);
  if (!isDesktop()) return null;

  const mine = isSnapshotFor(snapshot, userId);
  const ready = mine && snapshot.ready;
  const armed = mine && snapshot.armed;
  const reason = mine ? snapshot.reason : SYNCHRONIZING;
  const noticeKey = [broker, userId, String(armed), reason].join(':');
  const showNotice = (!armed || reason !== '') && !dismissed.has(noticeKey);

  const act = async (run: () => Promise<unknown>, fallback: string) => {
    setBusy(true);
    try {
      await run();
    } catch (err) {
      failure(err, fallback);
    } finally {
      setBusy(false);
    }
  };

  const toggleArm = () =>
    act(async () => {
      if (armed) {
        await automation.arm(userId, false);
        return;
      }
      await automation.save(userId, { execution: executionPreferences(settings) });
      await automation.arm(userId, true);
    }, 'Unable to change the automation state');

  const askClear = () =>
    act(async () => {
      let ids: string[] = [];
      if (HOLDING_BROKERS.has(broker)) {
        const health = await getTradingHealth();
        ids = Array.isArray(health.pending_unknown_ids) ? health.pending_unknown_ids.filter((x) => typeof x === 'string') : [];
      }
      setConfirm({
        title: 'Clear reviewed order',
        text: CLEAR_CONFIRM,
        ids: HOLDING_BROKERS.has(broker) ? ids : undefined,
        action: 'Clear reviewed order',
        run: () => automation.clearUnknown(userId, ids),
      });
    }, 'Unable to read the held orders');

  const askDiscard = () =>
    setConfirm({
      title: 'Discard queued leg',
      text: DISCARD_CONFIRM,
      action: 'Discard queued leg',
      run: () => automation.discardContinuation(userId),
    });

  const parts: ReactNode[] = [];
  if (showNotice) {
    parts.push(
      <span key="notice" className="automation-notice">
        <strong>{armed ? 'Automation paused' : 'Automation disarmed'}</strong>
        {reason !== '' && ` · ${reason}`}
        <Button
          size="sm"
          variant="ghost"
          aria-label="Dismiss automation notice"
          onClick={() => {
            dismissed.add(noticeKey);
            setDismissals((n) => n + 1);
          }}
        >
          Dismiss
        </Button>
      </span>,
    );
  }

  return (
    <div className={`automation-banner${showNotice ? '' : ' quiet'}`} role="region" aria-label="Automation">
      {parts}
      {mine && snapshot.continuationReady && (
        <span className="automation-queued">
          A follow-up leg is queued.{' '}
          <Button size="sm" variant="outline" disabled={busy} onClick={askDiscard}>
            Discard queued leg
          </Button>
        </span>
      )}
      <span className="automation-actions">
        {mine && snapshot.pendingUnknown && (
          <Button size="sm" variant="outline" disabled={busy} onClick={() => void askClear()}>
            Clear reviewed order
          </Button>
        )}
        <Button size="sm" variant={armed ? 'outline' : 'primary'} disabled={busy || !mine || (!armed && !ready)} onClick={() => void toggleArm()}>
          {armed ? 'Disarm rules' : 'Arm saved rules'}
        </Button>
      </span>
      <Dialog.Root open={confirm !== null} onOpenChange={(open) => !open && setConfirm(null)}>
        <Dialog.Portal>
          <Dialog.Overlay className="dialog-overlay" />
          <Dialog.Content className="dialog-content dialog-small">
            <Dialog.Title>{confirm?.title}</Dialog.Title>
            <Dialog.Description>{confirm?.text}</Dialog.Description>
            {confirm?.ids && (
              <ul className="held-orders" aria-label="Held orders">
                {confirm.ids.length === 0 ? <li className="muted">No held order ids were reported.</li> : confirm.ids.map((id) => <li key={id}>{id}</li>)}
              </ul>
            )}
            <div className="form-actions">
              <Dialog.Close asChild>
                <Button size="sm" variant="outline">
                  Cancel
                </Button>
              </Dialog.Close>
              <Button
                size="sm"
                variant="destructive"
                onClick={() => {
                  const run = confirm?.run;
                  setConfirm(null);
                  if (run) void act(run, 'The automation command failed');
                }}
              >
                {confirm?.action}
              </Button>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </div>
  );
}
