import { useState } from 'react';
import { RulesPanel } from '@/automation-rules/rules-panel';
import { AtmStraddleChart, TradeTabChart } from '@/terminal/charts/chart-views';
import type { ChartInstrument } from '@/terminal/charts/instrument';
import { MtmChart } from '@/terminal/trading/mtm-chart';
import { OrdersTable, OrdersToolbar } from '@/terminal/trading/orders-table';
import { PayoffGraph } from '@/terminal/trading/payoff-graph';
import type { ExtraColumns } from '@/terminal/trading/position-cells';
import { PositionsTable, PositionsToolbar } from '@/terminal/trading/positions-table';

// The Trade panel's seven tabs. The rules tab stays mounted while hidden so its state survives
// tab changes; every other tab is mounted only while shown.

export const TRADE_TABS = [
  ['rules', 'Rules'],
  ['chart', 'Chart'],
  ['mtm-chart', 'MTM Chart'],
  ['payoff', 'Payoff'],
  ['atm-straddle-chart', 'ATM Straddle'],
  ['orders', 'Orders'],
  ['positions', 'Positions'],
] as const;
export type TradeTab = (typeof TRADE_TABS)[number][0];

export interface TradeTabsProps {
  refreshOrders: () => Promise<void>;
  updatePositions: () => Promise<void>;
  ordersDisabled: string;
  selectedIndex: string;
  selectedExpiry: string;
  chartInstrument: ChartInstrument | null;
  /** The protection columns of the positions table. */
  protection?: ExtraColumns;
  activeTab?: TradeTab;
  onTabChange?: (tab: TradeTab) => void;
}

const tabId = (t: TradeTab) => `trade-tab-${t}`;

/** The header: tab titles separated by "|", then the shown table's toolbar. */
export function TradeTabsHeader(props: TradeTabsProps & { active: TradeTab; select: (t: TradeTab) => void }) {
  return (
    <div className="trade-tabs-head">
      <div role="tablist" aria-label="Trade" className="tab-strip">
        {TRADE_TABS.map(([id, label], i) => (
          <span key={id} className="inline">
            {i > 0 && (
              <span className="tab-sep" aria-hidden>
                |
              </span>
            )}
            <button
              type="button"
              role="tab"
              id={tabId(id)}
              aria-selected={props.active === id}
              aria-controls={`${tabId(id)}-panel`}
              tabIndex={props.active === id ? 0 : -1}
              className={`tab${props.active === id ? ' tab-on' : ''}`}
              onClick={() => props.select(id)}
              onKeyDown={(e) => {
                const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
                if (step === 0) return;
                e.preventDefault();
                const next = TRADE_TABS[(i + step + TRADE_TABS.length) % TRADE_TABS.length]![0];
                props.select(next);
                document.getElementById(tabId(next))?.focus();
              }}
            >
              {label}
            </button>
          </span>
        ))}
      </div>
      {props.active === 'orders' && <OrdersToolbar onRefresh={props.refreshOrders} />}
      {props.active === 'positions' && <PositionsToolbar onUpdate={props.updatePositions} />}
    </div>
  );
}

export function TradeTabsContent({ active, ...props }: TradeTabsProps & { active: TradeTab }) {
  const { selectedIndex: index, selectedExpiry: expiry } = props;
  const panel = (id: TradeTab, body: React.ReactNode) => (
    <div role="tabpanel" id={`${tabId(id)}-panel`} aria-labelledby={tabId(id)} className="tab-panel" hidden={active !== id}>
      {body}
    </div>
  );
  return (
    <>
      {panel('rules', <RulesPanel selectedIndex={index} selectedExpiry={expiry} />)}
      {active === 'chart' && panel('chart', <TradeTabChart instrument={props.chartInstrument} />)}
      {active === 'mtm-chart' && panel('mtm-chart', <MtmChart />)}
      {active === 'payoff' &&
        panel(
          'payoff',
          index ? <PayoffGraph underlying={index} expiry={expiry || null} /> : <p className="muted">Select an underlying to view the payoff graph.</p>,
        )}
      {active === 'atm-straddle-chart' &&
        panel(
          'atm-straddle-chart',
          index && expiry ? (
            <AtmStraddleChart key={`${index}|${expiry}`} underlying={index} expiry={expiry} />
          ) : (
            <p className="muted">Select an underlying and expiry to view the ATM straddle chart.</p>
          ),
        )}
      {active === 'orders' && panel('orders', <OrdersTable />)}
      {active === 'positions' && panel('positions', <PositionsTable protection={props.protection} />)}
    </>
  );
}

/** The active tab: the terminal's when it passes one, else a local one starting at `rules`. */
export function useTradeTab(props: Pick<TradeTabsProps, 'activeTab' | 'onTabChange'>) {
  const [local, setLocal] = useState<TradeTab>('rules');
  const active = props.activeTab ?? local;
  const select = (t: TradeTab) => {
    setLocal(t);
    props.onTabChange?.(t);
  };
  return { active, select };
}
