import { useEffect, useState } from 'react';
import { createStore, useStore } from '@/shared/lib/store';
import { notify } from '@/shared/notifications/notify';
import { protectionStore } from '@/automation-engine/protection/protection-store';

// A stop-loss or target price input with its edit state: while a save is pending the input is
// busy and ignores another commit; a confirmed value is shown until the stored value catches up;
// a failed save leaves the input empty and unarmed until the next edit.

export type EditPhase = 'pending' | 'confirmed' | 'error';

export interface EditEntry {
  token: number;
  before: number | null;
  value: number | null;
  phase: EditPhase;
}

export const editStore = createStore<{ edits: Record<string, EditEntry> }>(() => ({ edits: {} }));

let nextToken = 1;

function setEntry(key: string, entry: EditEntry | null) {
  editStore.setState((s) => {
    const edits = { ...s.edits };
    if (entry) edits[key] = entry;
    else delete edits[key];
    return { edits };
  });
}

export const SAVE_FAILED = 'Unable to save position protection';

/** Runs one commit of `typed` through `save`, unless an edit of the same key is pending. */
export async function commitEdit(
  key: string,
  shown: number | null,
  typed: number | null,
  save: (value: number | null) => Promise<number | null | void>,
): Promise<void> {
  if (editStore.getState().edits[key]?.phase === 'pending') return;
  const token = nextToken++;
  setEntry(key, { token, before: shown, value: typed, phase: 'pending' });
  try {
    const saved = await save(typed);
    if (editStore.getState().edits[key]?.token !== token) return;
    setEntry(key, { token, before: shown, value: saved === undefined ? typed : saved, phase: 'confirmed' });
  } catch (err) {
    if (editStore.getState().edits[key]?.token !== token) return;
    setEntry(key, { token, before: shown, value: null, phase: 'error' });
    notify(err instanceof Error && err.message ? err.message : SAVE_FAILED, 'error');
  }
}

export interface PriceInputProps {
  /** The row key followed by ":SL" or ":TP". */
  editKey: string;
  label: string;
  stored: number | null;
  save: (value: number | null) => Promise<number | null | void>;
  clearable?: boolean;
}

const parse = (text: string): number | null => (text.trim() === '' ? null : Number(text));

export function ProtectionPriceInput({ editKey, label, stored, save, clearable = true }: PriceInputProps) {
  const userId = useStore(protectionStore, (s) => s.scope.userId);
  const generation = useStore(protectionStore, (s) => s.scope.generation);
  const key = JSON.stringify([userId, generation, editKey]);
  const entry = useStore(editStore, (s) => s.edits[key]);
  const [draft, setDraft] = useState<string | null>(null);

  useEffect(() => {
    if (entry?.phase === 'confirmed' && (stored === entry.value || stored !== entry.before)) {
      if (editStore.getState().edits[key]?.token === entry.token) setEntry(key, null);
    }
  }, [entry, stored, key]);

  const shown = entry ? entry.value : stored;
  const pending = entry?.phase === 'pending';
  const armed = !pending && entry?.phase !== 'error' && shown !== null && shown > 0;

  const commit = (text: string) => {
    setDraft(null);
    void commitEdit(key, shown, parse(text), save);
  };

  return (
    <span className={`protection-input${armed ? ' armed' : ''}`}>
      <input
        aria-label={label}
        inputMode="decimal"
        className="qty-input"
        disabled={pending}
        aria-busy={pending}
        value={draft ?? (shown === null ? '' : String(shown))}
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && draft !== null) commit(draft);
          if (e.key === 'Escape') setDraft(null);
        }}
        onBlur={() => draft !== null && commit(draft)}
      />
      {armed && clearable && (
        <button type="button" className="icon-btn" aria-label={`Clear ${label}`} onClick={() => commit('')}>
          ×
        </button>
      )}
    </span>
  );
}
