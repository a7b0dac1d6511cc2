import { memo, useMemo } from 'react';
import { useStore } from '@/shared/lib/store';
import { useAutomation } from '@/shared/stores/automation';
import { Button } from '@/shared/ui/button';
import { activeRuleLines } from '@/automation-rules/active-rules';
import { clearAllRules } from '@/automation-rules/enable';
import { usePanel } from '@/automation-rules/panel-context';

// The Active Rules list, with the Clear All action in its header.

export const ActiveRulesList = memo(function ActiveRulesList() {
  const { rules, shorts, strikeStep } = usePanel();
  const form = useStore(rules.store, (s) => s.form);
  const armed = useAutomation((s) => s.snapshot?.armed === true);
  const active = useAutomation((s) => JSON.stringify(s.snapshot?.straddleActive ?? []));
  const counts = useAutomation((s) => JSON.stringify(s.snapshot?.straddleCounts ?? {}));
  const lines = useMemo(
    () =>
      activeRuleLines(form, {
        armed,
        straddleActive: JSON.parse(active) as string[],
        straddleCounts: JSON.parse(counts) as Record<string, number>,
        shorts,
        strikeStep,
      }),
    [form, armed, active, counts, shorts, strikeStep],
  );
  return (
    <section className="rules-section" aria-labelledby="active-rules-title">
      <div className="rules-section-head">
        <h3 id="active-rules-title">Active Rules</h3>
        <Button size="sm" variant="outline" disabled={lines.length === 0} onClick={() => clearAllRules(rules)}>
          Clear All
        </Button>
      </div>
      {lines.length === 0 ? (
        <p className="muted small">No active rules</p>
      ) : (
        <table className="active-rules">
          <thead>
            <tr>
              <th scope="col">Rule</th>
              <th scope="col">Description</th>
            </tr>
          </thead>
          <tbody>
            {lines.map((l) => (
              <tr key={l.key}>
                <td>{l.name}</td>
                <td>{l.description}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
});
