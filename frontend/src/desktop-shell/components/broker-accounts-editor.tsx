import { useEffect, useRef, useState, type FormEvent } from 'react';
import {
  BROKER_DISPLAY_NAMES,
  DEFAULT_FYERS_REDIRECT_URI,
  type BrokerKey,
} from '@/shared/api/broker-connection';
import { errorMessage } from '@/shared/api/client';
import { backendRetry } from '@/shared/desktop/backend-retry';
import { brokerEditInfo } from '@/shared/desktop/broker-edit-info';
import { brokerInfo } from '@/shared/desktop/broker-info';
import { brokerSave } from '@/shared/desktop/broker-save';
import { brokerSelect } from '@/shared/desktop/broker-select';
import type { BrokerInfo, BrokerProfileEntry, CredentialsPayload, ProfileStatus } from '@/shared/desktop/types';
import { runAccountCleanup } from '@/shared/lib/account-cleanup';
import { Alert } from '@/shared/ui/alert';
import { BrokerLogo } from '@/shared/ui/broker-logo';
import { Button } from '@/shared/ui/button';
import { CREDENTIAL_FIELDS, cleanSetupKey, inputModeOf } from '@/desktop-shell/lib/credential-fields';

// Lists the four broker accounts and lets the user add or edit credentials, reconnect the active
// broker and switch brokers. What is typed lives only in this component's memory: it is never
// written to storage or logged, and secret inputs never receive a saved value.

type Values = Record<string, string>;

interface FormMemo {
  entered: Values;
  saved: Values;
  savedFields: string[];
}

const STATUS_TEXT: Record<ProfileStatus, string> = {
  unreadable: 'Saved credentials need to be replaced',
  missing: 'Credentials required',
  saved: 'Credentials saved',
};

export const LOAD_PROFILE_FAILED =
  'Unable to load the saved profile. Your encrypted credentials have been retained; retry opening the editor.';
export const NOTHING_TO_UPDATE = 'Enter at least one credential to update.';

/** The fields the page itself can tell are wrong, in form order, each with its sentence. */
export function fieldProblems(broker: BrokerKey, status: ProfileStatus, collected: Values, saved: Values): Values {
  const out: Values = {};
  const fields = CREDENTIAL_FIELDS[broker];
  for (const f of fields) {
    const v = collected[f.key] ?? '';
    if (v === '' && status !== 'saved') out[f.key] = `${f.label} is required.`;
    else if (v !== '' && (f.key === 'pin' || f.key === 'mpin') && !/^\d{6}$/.test(v)) out[f.key] = `${f.label} must be six digits.`;
  }
  if (status === 'saved' && Object.keys(out).length === 0) {
    const changed = Object.entries(collected).some(([k, v]) => v !== '' && v !== saved[k]);
    if (!changed) out[fields[0]!.key] = NOTHING_TO_UPDATE;
  }
  return out;
}

function statusLine(entry: BrokerProfileEntry, active: BrokerKey | null): string {
  if (entry.status === 'saved' && entry.broker === active) return 'Selected broker';
  return STATUS_TEXT[entry.status];
}

export function BrokerAccountsEditor() {
  const [info, setInfo] = useState<BrokerInfo | null>(null);
  const [openBroker, setOpenBroker] = useState<BrokerKey | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [memo, setMemo] = useState<Partial<Record<BrokerKey, FormMemo>>>({});
  const [fieldErrors, setFieldErrors] = useState<Values>({});
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    brokerInfo()
      .then((r) => live.current && setInfo(r))
      .catch((err: unknown) => live.current && setError(errorMessage(err)));
    return () => {
      live.current = false;
    };
  }, []);

  const statusOf = (broker: BrokerKey): ProfileStatus =>
    info?.profiles.find((p) => p.broker === broker)?.status ?? 'missing';

  async function openForm(broker: BrokerKey) {
    const status = statusOf(broker);
    setBusy(true);
    setError('');
    try {
      const fetched = status === 'saved' ? await brokerEditInfo(broker) : null;
      const preset: Values = broker === 'fyers' && status !== 'saved' ? { redirect_uri: DEFAULT_FYERS_REDIRECT_URI } : {};
      const earlier = memo[broker]?.entered ?? {};
      const allFields = CREDENTIAL_FIELDS[broker].map((f) => f.key);
      setMemo((m) => ({
        ...m,
        [broker]: {
          entered: { ...preset, ...(fetched?.values ?? {}), ...earlier },
          saved: fetched?.values ?? {},
          savedFields: fetched?.saved_fields ?? (status === 'saved' ? allFields : []),
        },
      }));
      setFieldErrors({});
      setOpenBroker(broker);
    } catch {
      setError(LOAD_PROFILE_FAILED);
    } finally {
      setBusy(false);
    }
  }

  function setEntered(broker: BrokerKey, key: string, value: string) {
    setMemo((m) => {
      const cur = m[broker] ?? { entered: {}, saved: {}, savedFields: [] };
      return { ...m, [broker]: { ...cur, entered: { ...cur.entered, [key]: value } } };
    });
  }

  async function submit(broker: BrokerKey, ev: FormEvent<HTMLFormElement>) {
    ev.preventDefault();
    const status = statusOf(broker);
    const current = memo[broker] ?? { entered: {}, saved: {}, savedFields: [] };
    const collected: Values = {};
    for (const f of CREDENTIAL_FIELDS[broker]) {
      collected[f.key] = (current.entered[f.key] ?? '').trim();
    }
    // Mistakes the page can see stay beside their fields; the banner is for the back end's answer.
    const invalid = fieldProblems(broker, status, collected, current.saved);
    setFieldErrors(invalid);
    const first = Object.keys(invalid)[0];
    if (first !== undefined) {
      setError('');
      document.getElementById(`${broker}-${first}`)?.focus();
      return;
    }
    if (collected.totp_secret !== undefined) {
      collected.totp_secret = cleanSetupKey(broker, 'totp_secret', collected.totp_secret);
    }
    setBusy(true);
    setError('');
    try {
      const payload: CredentialsPayload = { ...collected, broker };
      const restarting = await brokerSave(payload);
      setMemo((m) => {
        const next = { ...m };
        delete next[broker];
        return next;
      });
      if (restarting) {
        // The back end restarts and signs in with the saved account; stay busy until the page reloads.
        runAccountCleanup();
        return;
      }
      const refreshed = await brokerInfo();
      if (!live.current) return;
      setInfo(refreshed);
      setOpenBroker(null);
      setBusy(false);
    } catch (err) {
      if (!live.current) return;
      setError(errorMessage(err));
      setBusy(false);
    }
  }

  async function restartWith(action: () => Promise<void>) {
    setBusy(true);
    setError('');
    try {
      await action();
      // The back end restarts and signs in with the chosen account.
      runAccountCleanup();
    } catch (err) {
      if (!live.current) return;
      setError(errorMessage(err));
      setBusy(false);
    }
  }

  const active = info?.active ?? null;

  return (
    <div className="accounts-editor">
      {error && <Alert>{error}</Alert>}
      {info?.selection_error && <p className="muted">{info.selection_error}</p>}
      {!info && !error && <p className="muted">Loading broker accounts…</p>}
      {info?.profiles.map((entry) => {
        const name = BROKER_DISPLAY_NAMES[entry.broker];
        const isActive = entry.broker === active;
        return (
          <section key={entry.broker} className="account" aria-label={name}>
            <div className="account-head">
              <BrokerLogo broker={entry.broker} />
              <div className="account-title">
                <h2>{name}</h2>
                <p className="muted small">{statusLine(entry, active)}</p>
              </div>
              <div className="account-actions">
                <Button variant="outline" size="sm" disabled={busy} onClick={() => void openForm(entry.broker)}>
                  {entry.status === 'missing' ? 'Add credentials' : 'Edit credentials'}
                </Button>
                {entry.status === 'saved' && isActive && entry.broker !== 'zerodha' && (
                  <Button size="sm" disabled={busy} onClick={() => void restartWith(backendRetry)}>
                    Reconnect {name}
                  </Button>
                )}
                {entry.status === 'saved' && !isActive && (
                  <Button size="sm" disabled={busy} onClick={() => void restartWith(() => brokerSelect(entry.broker))}>
                    Use {name}
                  </Button>
                )}
              </div>
            </div>
            {openBroker === entry.broker && (
              <CredentialsForm
                broker={entry.broker}
                status={entry.status}
                memo={memo[entry.broker] ?? { entered: {}, saved: {}, savedFields: [] }}
                busy={busy}
                saveAndConnect={active === null || isActive}
                onChange={(k, v) => setEntered(entry.broker, k, v)}
                onSubmit={(ev) => void submit(entry.broker, ev)}
                errors={fieldErrors}
                onCancel={() => setOpenBroker(null)}
              />
            )}
          </section>
        );
      })}
      {busy && <p className="muted">Applying broker changes…</p>}
    </div>
  );
}

function BrokerNote({ broker }: { broker: BrokerKey }) {
  switch (broker) {
    case 'zerodha':
      return (
        <p className="note">
          Set your Kite Connect redirect URL to <code>http://127.0.0.1:3000/api/auth/kite/callback</code>.
        </p>
      );
    case 'dhan':
      return (
        <p className="note">
          Enable Dhan TOTP and enter its setup key. PIN and setup key are saved encrypted on this computer.
          Dhan requires a whitelisted static IP for trading and an active data plan for market data.
        </p>
      );
    case 'fyers':
      return (
        <p className="note">
          Enter the redirect URI registered with your Fyers API app. Use HTTP on 127.0.0.1 with a port from
          1024 to 65535 and the path <code>/api/auth/fyers/callback</code>.
        </p>
      );
    default:
      return null;
  }
}

function CredentialsForm({
  broker,
  status,
  memo,
  busy,
  saveAndConnect,
  errors,
  onChange,
  onSubmit,
  onCancel,
}: {
  broker: BrokerKey;
  status: ProfileStatus;
  memo: FormMemo;
  busy: boolean;
  saveAndConnect: boolean;
  errors: Values;
  onChange: (key: string, value: string) => void;
  onSubmit: (ev: FormEvent<HTMLFormElement>) => void;
  onCancel: () => void;
}) {
  const saved = status === 'saved';
  const form = useRef<HTMLFormElement | null>(null);
  useEffect(() => {
    form.current?.querySelector('input')?.focus();
  }, []);
  return (
    <form ref={form} className="credentials-form" onSubmit={onSubmit} autoComplete="off" noValidate>
      {saved && (
        <p className="note">
          Your saved details are retained. Replace only the fields you want to change; masked secrets stay saved
          when left unchanged.
        </p>
      )}
      <BrokerNote broker={broker} />
      {CREDENTIAL_FIELDS[broker].map((f) => {
        const id = `${broker}-${f.key}`;
        const six = f.key === 'pin' || f.key === 'mpin';
        const problem = errors[f.key];
        return (
          <div key={f.key} className="field">
            <label htmlFor={id}>{f.label}</label>
            <input
              id={id}
              name={f.key}
              type={f.secret ? 'password' : 'text'}
              autoComplete={f.secret ? 'new-password' : 'off'}
              spellCheck={false}
              value={memo.entered[f.key] ?? ''}
              onChange={(e) => onChange(f.key, e.target.value)}
              placeholder={memo.savedFields.includes(f.key) ? 'Saved securely — leave unchanged' : undefined}
              required={!saved}
              maxLength={six ? 6 : 4096}
              pattern={six ? '\\d{6}' : undefined}
              inputMode={inputModeOf(broker, f.key)}
              aria-invalid={problem ? true : undefined}
              aria-describedby={problem ? `${id}-error` : undefined}
            />
            {problem && (
              <span id={`${id}-error`} className="field-error">
                {problem}
              </span>
            )}
          </div>
        );
      })}
      <div className="form-actions">
        <Button type="submit" disabled={busy}>
          {busy ? 'Saving…' : saveAndConnect ? 'Save and connect' : 'Save credentials'}
        </Button>
        <Button variant="ghost" onClick={onCancel}>
          Cancel
        </Button>
      </div>
    </form>
  );
}
