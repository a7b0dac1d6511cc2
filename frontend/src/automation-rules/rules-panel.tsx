import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useStore } from '@/shared/lib/store';
import { useSettings } from '@/shared/settings/settings-provider';
import { automationStore } from '@/shared/stores/automation';
import { useOrders } from '@/shared/stores/orders';
import { topBarSession } from '@/shared/stores/top-bar-session';
import { ActiveRulesList } from '@/automation-rules/active-rules-list';
import { followShortPositions, keepStraddlesPriced, mirrorHedgePreferences } from '@/automation-rules/controllers';
import { RulesPanelContext, usePanel, type PanelContext } from '@/automation-rules/panel-context';
import { shortOptions } from '@/automation-rules/positions';
import { PriceActionRow, PriceCheckRow, PriceDiffRow } from '@/automation-rules/price-rows';
import { createRulesFormStore, type RulesFormStore } from '@/automation-rules/rules-form-store';
import { isStraddleBusy, type Category } from '@/automation-rules/rules';
import { StraddleRow } from '@/automation-rules/straddle-row';
import '@/automation-rules/rules-panel.css';

// The Rules tab: the selected index's price-difference, price-check, price-action and straddle
// rules, and the list of what is active. Every edit is saved to the automation engine at once;
// the engine watches the prices and places the orders.

export interface RulesPanelProps {
  selectedIndex: string;
  selectedExpiry: string;
  /** Test seam: the form store to use. */
  formStore?: RulesFormStore;
}

const SECTIONS = [
  ['priceDiffRules', 'Price Diff', 'price diff'],
  ['priceCheckRules', 'Price Check', 'price check'],
  ['priceActionRules', 'Price Action', 'price action'],
  ['straddleRules', 'Straddle', 'straddle'],
] as const;

function RuleSection({ category, title, hint, index }: { category: Category; title: string; hint: string; index: string }) {
  const { rules } = usePanel();
  const rule = useStore(rules.store, (s) => (s.form[category] as { index: string }[]).find((r) => r.index === index.toUpperCase()));
  const id = `rules-${category}-title`;
  return (
    <section className="rules-section" aria-labelledby={id}>
      <h3 id={id}>{title}</h3>
      {!rule ? (
        <p className="muted small">Select an index to configure {hint} rule.</p>
      ) : category === 'priceDiffRules' ? (
        <PriceDiffRow rule={rule as never} />
      ) : category === 'priceCheckRules' ? (
        <PriceCheckRow rule={rule as never} />
      ) : category === 'priceActionRules' ? (
        <PriceActionRow rule={rule as never} />
      ) : (
        <StraddleRow rule={rule as never} />
      )}
    </section>
  );
}

const MemoSection = memo(RuleSection);

export function RulesPanel({ selectedIndex, selectedExpiry, formStore }: RulesPanelProps) {
  const [rules] = useState(() => formStore ?? createRulesFormStore());
  const { settings } = useSettings();
  const account = settings.userId ?? '';
  const positions = useOrders((s) => s.positions);
  const shorts = useMemo(() => shortOptions(positions, account), [positions, account]);
  const steps = settings.strikeSteps;
  const strikeStep = useCallback((index: string) => steps[index] ?? 50, [steps]);

  // Account and expiry first, so that following the engine knows whose rules to take.
  useLayoutEffect(() => rules.setExpiry(selectedExpiry), [rules, selectedExpiry]);
  useLayoutEffect(() => rules.setAccount(account), [rules, account]);
  useEffect(() => {
    rules.follow(automationStore.getState().snapshot);
    return automationStore.subscribe((st) => rules.follow(st.snapshot));
  }, [rules]);
  useEffect(() => followShortPositions(rules, shorts), [rules, shorts]);
  useEffect(() => keepStraddlesPriced(rules), [rules]);
  const distances = settings.autoHedge.strikeDistance;
  useEffect(() => {
    topBarSession.init(distances);
  }, [distances]);
  useEffect(() => mirrorHedgePreferences(rules), [rules]);

  // A new expiry is written into the straddle rules that are neither busy nor enabled.
  const lastExpiry = useRef(selectedExpiry);
  useEffect(() => {
    if (lastExpiry.current === selectedExpiry) return;
    lastExpiry.current = selectedExpiry;
    const st = rules.store.getState();
    if (st.account === '' || st.filledFor !== st.account) return;
    rules.editList('straddleRules', (list) => {
      const next = list.map((r) => (!r.enabled && !isStraddleBusy(r) && r.expiry !== selectedExpiry ? { ...r, expiry: selectedExpiry } : r));
      return next.some((r, i) => r !== list[i]) ? next : list;
    });
  }, [rules, selectedExpiry]);

  const ctx = useMemo<PanelContext>(() => ({ rules, account, shorts, strikeStep }), [rules, account, shorts, strikeStep]);
  return (
    <RulesPanelContext.Provider value={ctx}>
      <div className="rules-panel">
        {SECTIONS.map(([category, title, hint]) => (
          <MemoSection key={category} category={category} title={title} hint={hint} index={selectedIndex} />
        ))}
        <ActiveRulesList />
      </div>
    </RulesPanelContext.Provider>
  );
}
