import { errorMessage } from '@/shared/api/client';
import { createStore, type StoreApi } from '@/shared/lib/store';
import { notify } from '@/shared/notifications/notify';
import type { AutomationView } from '@/shared/desktop/automation-view';
import { automation, automationStore } from '@/shared/stores/automation';
import type { FieldErrors } from '@/automation-rules/checks';
import { emptyForm, formFromRules, withRows, type AnyRule, type Category, type RulesForm } from '@/automation-rules/rules';

// The rules form of one panel: the four lists as last taken from the engine or edited here, the
// account they belong to, the saves in flight and the messages shown beside fields. Every edit
// sends the whole form at once; the form follows the engine's saved rules only while no save is
// in flight and the saved rules' text changed.

export const WAIT_FOR_RULES = 'Wait for saved rules to synchronize';

export interface RulesFormState {
  form: RulesForm;
  /** The account whose saved rules filled the form; edits wait for it. */
  filledFor: string | null;
  account: string;
  expiry: string;
  last: { account: string; text: string } | null;
  inFlight: number;
  /** Messages per rule id and field; `enabled` holds the switch's own message. */
  errors: Record<string, FieldErrors>;
  /** Bumped after a refused switch-on so the row focuses its first flagged field. */
  focusRequest: { id: string; n: number } | null;
}

export type Save = (account: string, rules: RulesForm) => Promise<void>;

export interface RulesFormStore {
  store: StoreApi<RulesFormState>;
  setAccount(account: string): void;
  setExpiry(expiry: string): void;
  follow(view: AutomationView | null): void;
  /** Applies `update` to the category's list and saves; false when the edit was dropped. */
  editList<C extends Category>(category: C, update: (list: RulesForm[C]) => RulesForm[C]): boolean;
  editRule<C extends Category>(category: C, id: string, patch: Partial<RulesForm[C][number]>): boolean;
  /** Changes the form without saving (corrections that travel with the next edit). */
  amend(update: (form: RulesForm) => RulesForm): void;
  setErrors(id: string, errors: FieldErrors, focus: boolean): void;
  clearErrors(id: string, fields?: string[]): void;
}

const rulesText = (rules: unknown) => JSON.stringify(rules ?? null);

const saveRules: Save = async (account, rules) => {
  await automation.save(account, { rules });
};

export function createRulesFormStore(save: Save = saveRules): RulesFormStore {
  const store = createStore<RulesFormState>(() => ({
    form: withRows(emptyForm(), ''),
    filledFor: null,
    account: '',
    expiry: '',
    last: null,
    inFlight: 0,
    errors: {},
    focusRequest: null,
  }));

  const setForm = (form: RulesForm) => {
    const st = store.getState();
    const next = withRows(form, st.expiry);
    if (next !== st.form) store.setState({ form: next });
  };

  const api: RulesFormStore = {
    store,
    setAccount(account) {
      const st = store.getState();
      if (st.account === account) return;
      store.setState({ account });
      if (st.filledFor !== account) {
        store.setState({ filledFor: null, last: null, errors: {} });
        setForm(emptyForm());
      }
      api.follow(automationStore.getState().snapshot);
    },
    setExpiry(expiry) {
      store.setState({ expiry });
    },
    follow(view) {
      const st = store.getState();
      if (!view || st.account === '' || view.account !== st.account || st.inFlight > 0) return;
      const rules = view.settings?.rules;
      const text = rulesText(rules);
      if (st.last && st.last.account === st.account && st.last.text === text) return;
      store.setState({ last: { account: st.account, text }, filledFor: st.account });
      if (rules !== null && rules !== undefined && text !== rulesText(st.form)) setForm(formFromRules(rules));
    },
    editList(category, update) {
      const st = store.getState();
      if (st.account === '' || st.filledFor !== st.account) {
        notify(WAIT_FOR_RULES, 'error');
        return false;
      }
      const list = update(st.form[category]);
      if (list === st.form[category]) return true;
      setForm({ ...st.form, [category]: list });
      const form = store.getState().form;
      store.setState({ inFlight: store.getState().inFlight + 1 });
      void save(st.account, structuredClone(form))
        .catch((err: unknown) => notify(errorMessage(err, 'Saving the rules failed.'), 'error'))
        .finally(() => {
          store.setState({ inFlight: store.getState().inFlight - 1 });
          if (store.getState().inFlight === 0) api.follow(automationStore.getState().snapshot);
        });
      return true;
    },
    editRule(category, id, patch) {
      return api.editList(category, (list) => {
        const at = list.findIndex((r: AnyRule) => r.uniqueId === id);
        if (at < 0) return list;
        const next = list.slice() as typeof list;
        next[at] = { ...list[at], ...patch } as (typeof list)[number];
        return next;
      });
    },
    amend(update) {
      setForm(update(store.getState().form));
    },
    setErrors(id, errors, focus) {
      const st = store.getState();
      store.setState({
        errors: { ...st.errors, [id]: errors },
        focusRequest: focus ? { id, n: (st.focusRequest?.n ?? 0) + 1 } : st.focusRequest,
      });
    },
    clearErrors(id, fields) {
      const st = store.getState();
      const current = st.errors[id];
      if (!current) return;
      if (!fields) {
        const rest = { ...st.errors };
        delete rest[id];
        store.setState({ errors: rest });
        return;
      }
      if (!fields.some((f) => f in current)) return;
      const kept = { ...current };
      for (const f of fields) delete kept[f];
      store.setState({ errors: { ...st.errors, [id]: kept } });
    },
  };
  return api;
}
