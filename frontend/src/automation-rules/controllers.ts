import { notify } from '@/shared/notifications/notify';
import { livePrices } from '@/shared/stores/live-prices';
import { chainKey, marketDataStore } from '@/shared/stores/market-data';
import { activeSubscriptions, pinTokens, type ActiveSubscriptionRegistry } from '@/shared/stores/active-subscriptions';
import { topBarSessionStore } from '@/shared/stores/top-bar-session';
import type { RulesFormStore } from '@/automation-rules/rules-form-store';
import { highestLegs, withInstruments, type ShortOption } from '@/automation-rules/positions';
import { isStraddleBusy, type RulesForm } from '@/automation-rules/rules';

// Work of the panel that runs outside rendering: keeping the price rules on the positions they
// follow, keeping the straddle prices subscribed, and mirroring the session's hedge choices.

export const SUBSCRIPTION_FAILED = 'Active instrument subscription failed. Automation requires current prices.';

/** Keeps the price-check and price-action rules on the highest-priced short CE and PE of their index. */
export function followShortPositions(rules: RulesFormStore, shorts: readonly ShortOption[]): () => void {
  const priceOf = (id: number) => livePrices.getPrice(id);
  const sync = () => {
    const legs = highestLegs(shorts, priceOf);
    rules.amend((form) => {
      const apply = <L extends RulesForm['priceCheckRules'] | RulesForm['priceActionRules']>(list: L, rearm: (r: L[number]) => boolean): L => {
        let changed = false;
        const next = list.map((r) => {
          const moved = withInstruments(r, legs.get(r.index.toUpperCase()), priceOf, rearm(r));
          if (moved !== r) changed = true;
          return moved;
        });
        return (changed ? next : list) as L;
      };
      const priceCheckRules = apply(form.priceCheckRules, (r) => r.isAutoEnabled === true && r.autoUpdateMode === 'percentage');
      const priceActionRules = apply(form.priceActionRules, () => false);
      return priceCheckRules === form.priceCheckRules && priceActionRules === form.priceActionRules ? form : { ...form, priceCheckRules, priceActionRules };
    });
  };
  sync();
  const offs = [...new Set(shorts.map((s) => s.id))].map((id) => livePrices.subscribe(id, sync));
  let lastForm = rules.store.getState().form;
  const offForm = rules.store.subscribe((st) => {
    if (st.form === lastForm) return;
    lastForm = st.form;
    sync();
  });
  return () => {
    offs.forEach((off) => off());
    offForm();
  };
}

/** The tokens an enabled straddle rule needs priced: its chain's options and its captured legs. */
export function straddleTokens(rule: RulesForm['straddleRules'][number]): number[] {
  const chain = marketDataStore.getState().chains[chainKey(rule.index, rule.expiry ?? '')];
  const ids: unknown[] = [rule.capturedCeInstrumentId, rule.capturedPeInstrumentId];
  for (const row of chain?.rows ?? []) ids.push(row.ce_id, row.pe_id);
  return pinTokens(ids);
}

/** While a straddle rule is enabled its tokens stay subscribed under an owner of its own. */
export function keepStraddlesPriced(rules: RulesFormStore, registry: ActiveSubscriptionRegistry = activeSubscriptions): () => void {
  const owners = new Map<string, { owner: string; key: string }>();
  const update = () => {
    const { form, account } = rules.store.getState();
    const wanted = new Set<string>();
    for (const rule of form.straddleRules) {
      if (!rule.enabled || account === '') continue;
      wanted.add(rule.uniqueId);
      const tokens = straddleTokens(rule);
      const key = `${account}|${tokens.join(',')}`;
      const held = owners.get(rule.uniqueId) ?? { owner: `automation:${crypto.randomUUID()}`, key: '' };
      if (held.key === key) continue;
      owners.set(rule.uniqueId, { owner: held.owner, key });
      registry.retain(held.owner, tokens, account).catch(() => {
        // Retry with the next change rather than never.
        const now = owners.get(rule.uniqueId);
        if (now?.key === key) owners.set(rule.uniqueId, { ...now, key: '' });
        notify(SUBSCRIPTION_FAILED, 'error');
      });
    }
    for (const [id, held] of [...owners]) {
      if (wanted.has(id)) continue;
      owners.delete(id);
      void registry.release(held.owner).catch(() => {});
    }
  };
  update();
  const offForm = rules.store.subscribe(update);
  const offMarket = marketDataStore.subscribe((st, prev) => {
    if (st.chains !== prev.chains) update();
  });
  return () => {
    offForm();
    offMarket();
    for (const held of owners.values()) void registry.release(held.owner).catch(() => {});
    owners.clear();
  };
}

/** A change of the session's hedge choices is written into every straddle rule that is not busy. */
export function mirrorHedgePreferences(rules: RulesFormStore): () => void {
  return topBarSessionStore.subscribe((next, prev) => {
    if (!next || !prev) return;
    const st = rules.store.getState();
    if (st.account === '' || st.filledFor !== st.account) return;
    rules.editList('straddleRules', (list) => {
      let changed = false;
      const out = list.map((r) => {
        if (isStraddleBusy(r)) return r;
        const patch: Record<string, unknown> = {};
        if (next.autoHedgeSL.enabled !== prev.autoHedgeSL.enabled && r.autoHedgeEnabled !== next.autoHedgeSL.enabled) patch.autoHedgeEnabled = next.autoHedgeSL.enabled;
        const d = next.autoHedgeSL.strikeDistance[r.index] ?? 5;
        if (d !== (prev.autoHedgeSL.strikeDistance[r.index] ?? 5) && r.autoHedgeDistance !== d) patch.autoHedgeDistance = d;
        if (Object.keys(patch).length === 0) return r;
        changed = true;
        return { ...r, ...patch };
      });
      return changed ? out : list;
    });
  });
}
