import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { resetBrokerConnectionForTests } from '@/shared/api/broker-connection';
import { loadHistory } from '@/shared/notifications/history';
import { SettingsProvider } from '@/shared/settings/settings-provider';
import { automation, automationStore } from '@/shared/stores/automation';
import { livePrices } from '@/shared/stores/live-prices';
import { marketData } from '@/shared/stores/market-data';
import { orders } from '@/shared/stores/orders';
import { submissionGuard } from '@/shared/stores/submission-guard';
import { topBarSession } from '@/shared/stores/top-bar-session';
import { makeView } from '@/testing/automation-view';
import { deferred } from '@/testing/deferred';
import { installFakeBridge, type FakeBridge } from '@/testing/fake-bridge';
import { createRulesFormStore, type RulesFormStore } from '@/automation-rules/rules-form-store';
import { RulesPanel } from '@/automation-rules/rules-panel';
import type { Category, RulesForm } from '@/automation-rules/rules';

// Every row and the active rules list are wrapped in a Profiler that counts their renders.
const renders = vi.hoisted(() => new Map<string, number>());
vi.mock('@/automation-rules/price-rows', async (load) => {
  const { Profiler, createElement } = await import('react');
  const real = await load<typeof import('@/automation-rules/price-rows')>();
  const wrap = <P extends object>(id: string, C: React.ComponentType<P>) => (props: P) =>
    createElement(Profiler, { id, onRender: () => renders.set(id, (renders.get(id) ?? 0) + 1) }, createElement(C, props));
  return { PriceDiffRow: wrap('diff', real.PriceDiffRow), PriceCheckRow: wrap('check', real.PriceCheckRow), PriceActionRow: wrap('action', real.PriceActionRow) };
});
vi.mock('@/automation-rules/straddle-row', async (load) => {
  const { Profiler, createElement } = await import('react');
  const real = await load<typeof import('@/automation-rules/straddle-row')>();
  return {
    ...real,
    StraddleRow: (props: React.ComponentProps<typeof real.StraddleRow>) =>
      createElement(Profiler, { id: 'straddle', onRender: () => renders.set('straddle', (renders.get('straddle') ?? 0) + 1) }, createElement(real.StraddleRow, props)),
  };
});
vi.mock('@/automation-rules/active-rules-list', async (load) => {
  const { Profiler, createElement } = await import('react');
  const real = await load<typeof import('@/automation-rules/active-rules-list')>();
  return {
    ActiveRulesList: () => createElement(Profiler, { id: 'active', onRender: () => renders.set('active', (renders.get('active') ?? 0) + 1) }, createElement(real.ActiveRulesList)),
  };
});

const EXPIRY = '2026-12-24';
const ACCOUNT = 'AB1234';
const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } });

let bridge: FakeBridge;
let pins: { owner: string; account_id: string; tokens: number[] }[];
let pinsReply: () => unknown;

type Saved = { account: string; patch: { rules: Record<string, { index: string; uniqueId: string; [k: string]: unknown }[]> } };
const saves = () => bridge.calls.filter((c) => c.cmd === 'automation_save').map((c) => c.args as unknown as Saved);
const lastRules = () => saves().at(-1)!.patch.rules;
const messages = () => loadHistory().map((r) => r.message);

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  resetBrokerConnectionForTests();
  automation.reset();
  orders.reset();
  marketData.reset();
  livePrices.clear();
  topBarSession.reset();
  pins = [];
  pinsReply = () => ({ success: true });
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: RequestInit) => {
      if (url.includes('/api/trading/account')) return json({ success: true, account: { user_id: ACCOUNT } });
      if (url.includes('/api/market/pins')) {
        pins.push(JSON.parse(String(init?.body)));
        return json(pinsReply());
      }
      return json({ success: false });
    }),
  );
  bridge = installFakeBridge({
    automation_save: (args) => makeView({ settings: { rules: (args as unknown as Saved).patch.rules } }),
  });
});

interface Setup {
  saved?: unknown;
  index?: string;
  expiry?: string;
  noView?: boolean;
}

async function setup({ saved = null, index = 'NIFTY', expiry = EXPIRY, noView = false }: Setup = {}) {
  if (!noView) automationStore.setState({ snapshot: makeView({ settings: { rules: saved } }) });
  const store = createRulesFormStore();
  const view = render(
    <SettingsProvider authenticatedUserId={ACCOUNT}>
      <RulesPanel selectedIndex={index} selectedExpiry={expiry} formStore={store} />
    </SettingsProvider>,
  );
  await waitFor(() => expect(store.store.getState().account).toBe(ACCOUNT));
  return { store, ...view };
}

const rule = <C extends Category>(store: RulesFormStore, category: C, index = 'NIFTY'): RulesForm[C][number] =>
  (store.store.getState().form[category] as RulesForm[C][number][]).find((r) => r.index === index)!;

async function commit(label: string | RegExp, text: string, scope: HTMLElement = document.body) {
  const field = within(scope).getByLabelText(label);
  await userEvent.clear(field);
  await userEvent.type(field, `${text}{Enter}`);
}

function shortPosition(id: number, optionType: 'CE' | 'PE', strike: number, underlying = 'NIFTY') {
  return {
    account_id: ACCOUNT,
    exchange_instrument_id: id,
    trading_symbol: `${underlying}${strike}${optionType}`,
    net_qty: -75,
    entry_price: 100,
    instrument: { underlying, optionType, strike, expiry: EXPIRY },
  };
}

describe('rows', () => {
  it('shows only the selected index and drops a saved rule of another index from the next save', async () => {
    const { store } = await setup({
      saved: {
        straddleRules: [{ uniqueId: 'x', enabled: true, index: 'NIFTYNEXT50' }],
        priceDiffRules: [{ uniqueId: 'run', enabled: true, index: 'CRUDE', isExecuting: true }],
      },
    });
    expect(screen.getByRole('group', { name: 'NIFTY straddle rule' })).toBeInTheDocument();
    expect(screen.queryByRole('group', { name: 'NIFTYNEXT50 straddle rule' })).toBeNull();
    await commit('Trigger', '150');
    const sent = lastRules();
    expect(Object.keys(sent).sort()).toEqual(['priceActionRules', 'priceCheckRules', 'priceDiffRules', 'straddleRules']);
    expect(sent.straddleRules!.map((r) => r.index)).toEqual(['NIFTY', 'SENSEX', 'BANKNIFTY', 'FINNIFTY', 'BANKEX', 'MIDCPNIFTY']);
    expect(sent.priceDiffRules!.map((r) => r.uniqueId)).toContain('run');
    expect(rule(store, 'straddleRules').triggerValue).toBe(150);
    expect(saves().at(-1)!.account).toBe(ACCOUNT);
  });

  it('shows the hints without a selected index', async () => {
    await setup({ index: '' });
    for (const name of ['price diff', 'price check', 'price action', 'straddle']) {
      expect(screen.getByText(`Select an index to configure ${name} rule.`)).toBeInTheDocument();
    }
  });
});

describe('editing', () => {
  it.each([
    ['30', 0],
    ['40', 75],
  ])('a straddle quantity of %s on a lot of 75 stores %d', async (typed, stored) => {
    const { store } = await setup({ index: 'MIDCPNIFTY' });
    await commit('Entry Qty / Leg', typed);
    expect(rule(store, 'straddleRules', 'MIDCPNIFTY').quantity).toBe(stored);
    expect(lastRules().straddleRules!.find((r) => r.index === 'MIDCPNIFTY')!.quantity).toBe(stored);
  });

  it('stages typed text with a hint until Enter and drops it on leaving the field', async () => {
    const { store } = await setup();
    const field = screen.getByLabelText('Trigger');
    await userEvent.type(field, '12');
    expect(screen.getByText('↵ Press Enter to confirm')).toBeInTheDocument();
    expect(saves()).toHaveLength(0);
    fireEvent.blur(field);
    expect(screen.queryByText('↵ Press Enter to confirm')).toBeNull();
    expect(field).toHaveValue('0');
    expect(rule(store, 'straddleRules').triggerValue).toBe(0);
  });

  it('steps a field with the arrow keys and commits the stepped value on Enter', async () => {
    const { store } = await setup({ saved: { straddleRules: [{ uniqueId: 's', enabled: false, index: 'NIFTY', triggerValue: 10 }] } });
    const field = screen.getByLabelText('Trigger');
    await userEvent.type(field, '{ArrowUp}{ArrowUp}{ArrowDown}');
    expect(field).toHaveValue('10.5');
    expect(rule(store, 'straddleRules').triggerValue).toBe(10);
    await userEvent.type(field, '{Enter}');
    expect(rule(store, 'straddleRules').triggerValue).toBe(10.5);
  });

  it('drops an edit made before the saved rules arrived', async () => {
    const { store } = await setup({ noView: true });
    await commit('Trigger', '150');
    expect(saves()).toHaveLength(0);
    expect(messages()).toContain('Wait for saved rules to synchronize');
    expect(rule(store, 'straddleRules').triggerValue).toBe(0);
  });

  it('follows the engine only while no save is in flight and when the saved rules changed', async () => {
    const held = deferred<unknown>();
    bridge.handlers.automation_save = () => held.promise;
    const { store } = await setup();
    await commit('Trigger', '150');
    const engine = { straddleRules: [{ ...lastRules().straddleRules![0]!, triggerValue: 175 }] };
    act(() => automationStore.setState({ snapshot: makeView({ settings: { rules: engine } }) }));
    expect(rule(store, 'straddleRules').triggerValue).toBe(150);
    await act(async () => held.resolve(makeView({ settings: { rules: engine } })));
    await waitFor(() => expect(rule(store, 'straddleRules').triggerValue).toBe(175));
    // The same text again is not taken a second time, so a local correction survives it.
    act(() => store.amend((f) => ({ ...f, straddleRules: f.straddleRules.map((r) => ({ ...r, triggerValue: 1 })) })));
    act(() => automationStore.setState({ snapshot: makeView({ settings: { rules: structuredClone(engine) }, armed: true }) }));
    expect(rule(store, 'straddleRules').triggerValue).toBe(1);
  });

  it('becomes empty lists for a new account until its rules arrive', async () => {
    const { store, rerender } = await setup({ saved: { straddleRules: [{ uniqueId: 'mine', enabled: false, index: 'NIFTY' }] } });
    expect(rule(store, 'straddleRules').uniqueId).toBe('mine');
    act(() => store.setAccount('ZZ9999'));
    rerender(
      <SettingsProvider authenticatedUserId={ACCOUNT}>
        <RulesPanel selectedIndex="NIFTY" selectedExpiry={EXPIRY} formStore={store} />
      </SettingsProvider>,
    );
    expect(store.store.getState().filledFor).toBeNull();
    expect(store.store.getState().form.straddleRules.map((r) => r.uniqueId)).not.toContain('mine');
  });

  it('shows an error of the save command as a notification', async () => {
    bridge.handlers.automation_save = () => {
      throw new Error('Close the active straddle cycle before removing its rule');
    };
    await setup();
    await commit('Trigger', '150');
    await waitFor(() => expect(messages()).toContain('Close the active straddle cycle before removing its rule'));
  });
});

describe('enabling', () => {
  it('refuses a price rule without a short option position; the switch is disabled', async () => {
    const { store } = await setup();
    const toggle = screen.getByRole('switch', { name: 'Enable NIFTY price check rule' });
    expect(toggle).toBeDisabled();
    const { switchPriceRule } = await import('@/automation-rules/enable');
    act(() => void switchPriceRule(store, 'priceCheckRules', rule(store, 'priceCheckRules'), true, false));
    expect(screen.getByText('Cannot enable rule without a sell position')).toBeInTheDocument();
    expect(toggle).toHaveAttribute('aria-invalid', 'true');
  });

  it('refuses while an order action of the rule awaits the broker', async () => {
    act(() => orders.mergeServerPositions([shortPosition(11, 'CE', 24000)]));
    const { store } = await setup({ saved: { priceDiffRules: [{ uniqueId: 'pd1', enabled: false, index: 'NIFTY', triggerValue: 10, way: 'move_away' }] } });
    submissionGuard.registerAction(`${ACCOUNT}:rule:pd1:exit`, ['o1']);
    await userEvent.click(screen.getByRole('switch', { name: 'Enable NIFTY price diff rule' }));
    expect(screen.getByText('Previous action awaits broker confirmation; reconcile positions before rearming')).toBeInTheDocument();
    expect(rule(store, 'priceDiffRules').enabled).toBe(false);
    act(() => orders.mergeServerOrders([{ order_id: 'o1', status: 'COMPLETE' }], true));
    await userEvent.click(screen.getByRole('switch', { name: 'Enable NIFTY price diff rule' }));
    expect(rule(store, 'priceDiffRules').enabled).toBe(true);
    expect(lastRules().priceDiffRules!.find((r) => r.uniqueId === 'pd1')!.enabled).toBe(true);
  });

  it('shows the failed checks beside their fields and focuses the first one', async () => {
    act(() => orders.mergeServerPositions([shortPosition(11, 'CE', 24000)]));
    await setup();
    await userEvent.click(screen.getByRole('switch', { name: 'Enable NIFTY price diff rule' }));
    const threshold = screen.getByLabelText('Threshold');
    expect(threshold).toHaveAttribute('aria-invalid', 'true');
    expect(threshold).toHaveAccessibleDescription('Threshold must be greater than 0');
    expect(threshold).toHaveFocus();
    expect(saves()).toHaveLength(0);
  });

  it('switching off always passes', async () => {
    const { store } = await setup({ saved: { priceCheckRules: [{ uniqueId: 'pc', enabled: true, index: 'NIFTY' }] } });
    const { switchPriceRule } = await import('@/automation-rules/enable');
    act(() => void switchPriceRule(store, 'priceCheckRules', rule(store, 'priceCheckRules'), false, false));
    expect(rule(store, 'priceCheckRules').enabled).toBe(false);
    await waitFor(() => expect(saves()).toHaveLength(1));
  });

  const valid = { uniqueId: 's1', enabled: false, index: 'NIFTY', expiry: EXPIRY, strikeMode: 'atm_offset', atmOffset: 0, side: 'sell', comparator: '>', triggerValue: 150, quantity: 75, slPoints: 20, targetPoints: 40, counter: 2, executedCount: 2 };
  it.each([
    ['counter 11', { counter: 11 }, 'Counter', 'Counter must be 1-10'],
    ['a slice of 37.5', { entryMode: 'conditional_slices', sliceQuantity: 37.5 }, 'Slice Qty / Leg', 'Slice quantity must be a positive whole number'],
  ])('refuses a straddle rule with %s', async (_name, patch, label, text) => {
    const { store } = await setup({ saved: { straddleRules: [{ ...valid, ...patch }] } });
    await userEvent.click(screen.getByRole('switch', { name: 'Enable NIFTY straddle rule' }));
    expect(screen.getByLabelText(label)).toHaveAccessibleDescription(text);
    expect(rule(store, 'straddleRules').enabled).toBe(false);
  });

  it('enabling a straddle rule resets its executed count; switching off keeps it', async () => {
    const { store } = await setup({ saved: { straddleRules: [valid] } });
    await userEvent.click(screen.getByRole('switch', { name: 'Enable NIFTY straddle rule' }));
    expect(rule(store, 'straddleRules')).toMatchObject({ enabled: true, executedCount: 0 });
    act(() => store.amend((f) => ({ ...f, straddleRules: f.straddleRules.map((r) => ({ ...r, executedCount: 1 })) })));
    await userEvent.click(screen.getByRole('switch', { name: 'Enable NIFTY straddle rule' }));
    expect(rule(store, 'straddleRules')).toMatchObject({ enabled: false, executedCount: 1 });
  });
});

describe('instruments', () => {
  it('fills the legs of the price rules from the highest-priced short options', async () => {
    act(() => {
      livePrices.setPrice(11, 100);
      livePrices.setPrice(12, 140);
      livePrices.setPrice(21, 90);
      orders.mergeServerPositions([shortPosition(11, 'CE', 24000), shortPosition(12, 'CE', 24100), shortPosition(21, 'PE', 23800)]);
    });
    const { store } = await setup();
    expect(rule(store, 'priceCheckRules')).toMatchObject({ ceInstrumentId: 12, ceStrike: 24100, ceTradingSymbol: 'NIFTY24100CE', ceExpiry: EXPIRY, peInstrumentId: 21, peStrike: 23800 });
    expect(rule(store, 'priceActionRules')).toMatchObject({ ceInstrumentId: 12, peInstrumentId: 21 });
    act(() => livePrices.setPrice(11, 150));
    expect(rule(store, 'priceCheckRules').ceInstrumentId).toBe(11);
    expect(screen.getByText('Diff: 60.00')).toBeInTheDocument();
  });

  it('re-arms a percentage rule on a new instrument at its price plus the percentage', async () => {
    act(() => {
      livePrices.setPrice(12, 123.45);
      orders.mergeServerPositions([shortPosition(12, 'CE', 24100)]);
    });
    const { store } = await setup({
      saved: {
        priceCheckRules: [
          { uniqueId: 'pc', enabled: false, index: 'NIFTY', ceTriggerValue: 80, ceInstrumentId: 11, ceStrike: 24000, ceExpiry: EXPIRY, isAutoEnabled: true, autoUpdateMode: 'percentage', autoEnabledPercentage: 10 },
        ],
      },
    });
    expect(rule(store, 'priceCheckRules')).toMatchObject({ ceInstrumentId: 12, ceTriggerValue: 135.8, enabled: true });
  });
});

describe('straddle row', () => {
  const base = { uniqueId: 's1', enabled: true, index: 'NIFTY', expiry: EXPIRY, strikeMode: 'atm_offset', atmOffset: 1, side: 'sell', comparator: '>', triggerValue: 150, quantity: 75, slPoints: 20, targetPoints: 40, counter: 3, executedCount: 1 };

  it.each([
    ['idle', 'Idle'],
    ['entering', 'Entering'],
    ['in_position', 'In Trade'],
    ['exiting', 'Exiting'],
    ['reset', 'Scanning'],
    ['failed', 'Failed'],
    ['done', 'Done'],
    ['manual_stop', 'Manual Stop'],
    ['paused_by_engine', 'paused_by_engine'],
    [undefined, 'Idle'],
  ])('phase %s shows %s', async (phase, text) => {
    await setup({ saved: { straddleRules: [{ ...base, phase }] } });
    const badge = screen.getByText(text);
    expect(badge).toHaveAttribute('title', `Phase: ${phase ?? 'idle'}`);
  });

  it('a busy row keeps only the switch, SL and target, shows the engine levels and the status lines', async () => {
    const { store } = await setup({
      saved: {
        straddleRules: [
          { ...base, phase: 'in_position', cycleActive: true, protectionActive: true, sl: 310.5, target: 120, slPrice: 310.5, positionCeQty: 75, positionPeQty: 75, remainingQty: 0, entryStatus: 'entry_complete', capturedAvgPrice: 250.456 },
        ],
      },
    });
    const row = screen.getByRole('group', { name: 'NIFTY straddle rule' });
    const enabledControls = within(row)
      .getAllByRole('textbox')
      .concat(within(row).getAllByRole('combobox'), within(row).getAllByRole('switch'), within(row).getAllByRole('button'))
      .filter((el) => !(el as HTMLInputElement).disabled)
      .map((el) => el.getAttribute('aria-label') ?? el.id);
    expect(enabledControls).toHaveLength(3);
    expect(screen.getByLabelText('SL Price • Fixed')).toHaveValue('310.5');
    expect(screen.getByLabelText('Target Price')).toHaveValue('120');
    expect(screen.getByText('Position CE 75 / PE 75')).toBeInTheDocument();
    expect(screen.getByText('Entered CE 0 / PE 0 of 75/leg; pending 0; remaining 0. entry complete • Protection active • Fill avg 250.46')).toBeInTheDocument();
    expect(screen.getByText('1/3')).toBeInTheDocument();
    await commit('SL Price • Fixed', ' ');
    expect(rule(store, 'straddleRules').slPrice).toBeNull();
    expect(screen.queryByLabelText('SL Price • Fixed')).toBeNull();
    expect(screen.getByLabelText('SL Price')).toBeInTheDocument();
  });

  it('without protection the levels are points', async () => {
    const { store } = await setup({ saved: { straddleRules: [base] } });
    await commit('SL (pts)', '25.5');
    await commit('Target (pts)', '60');
    expect(rule(store, 'straddleRules')).toMatchObject({ slPoints: 25.5, targetPoints: 60 });
  });

  it('shows the live straddle price of the ATM strike plus the offset, or "--"', async () => {
    act(() => marketData.setChainSnapshot('NIFTY', EXPIRY, [{ strike: 24000, ce_id: 1, pe_id: 2, ce_price: null, pe_price: null }, { strike: 24050, ce_id: 3, pe_id: 4, ce_price: null, pe_price: null }], 24000));
    await setup({ saved: { straddleRules: [base] } });
    const row = screen.getByRole('group', { name: 'NIFTY straddle rule' });
    expect(within(row).getByText('--')).toBeInTheDocument();
    act(() => {
      livePrices.setPrice(3, 101.25);
      livePrices.setPrice(4, 98.5);
    });
    expect(within(row).getByText('199.75')).toBeInTheDocument();
  });

  it('Reset is refused while a cycle is active and otherwise clears the rule and logs it', async () => {
    const { resetStraddleRule } = await import('@/automation-rules/enable');
    const { store } = await setup({ saved: { straddleRules: [{ ...base, cycleActive: true, capturedStrike: 24050 }] } });
    act(() => void resetStraddleRule(store, rule(store, 'straddleRules'), 1_700_000_000_000));
    expect(messages()).toContain('Close the active straddle cycle before resetting');
    expect(saves()).toHaveLength(0);
    act(() => store.amend((f) => ({ ...f, straddleRules: f.straddleRules.map((r) => ({ ...r, cycleActive: false })) })));
    await userEvent.click(screen.getByRole('button', { name: 'Reset' }));
    expect(rule(store, 'straddleRules')).toMatchObject({ enabled: false, executedCount: 0, capturedStrike: null, capturedEntryOrderIds: null, resetArmed: false, isExecuting: false });
    expect(typeof rule(store, 'straddleRules').clearedAt).toBe('number');
    expect(JSON.parse(localStorage.getItem('tarsune-rules-logs')!)[0]).toMatchObject({ message: 'Straddle reset: NIFTY counter cleared, monitoring stopped', type: 'info', ruleUniqueId: 's1', index: 'NIFTY' });
  });
});

describe('active rules', () => {
  it('lists the active rules and Clear All switches them off', async () => {
    act(() => orders.mergeServerPositions([shortPosition(11, 'CE', 24000)]));
    const { store } = await setup({
      saved: {
        priceDiffRules: [{ uniqueId: 'pd', enabled: true, index: 'SENSEX', triggerValue: 7, way: 'move_away', isAutoEnabled: true, autoUpdateMode: 'percentage', autoEnabledPercentage: 25 }],
        straddleRules: [{ uniqueId: 's1', enabled: true, index: 'NIFTY', side: 'sell', strikeMode: 'atm_offset', atmOffset: 0, comparator: '>', triggerValue: 150, counter: 3 }],
      },
    });
    const table = screen.getByRole('table');
    expect(within(table).getAllByRole('row').map((r) => r.textContent)).toEqual([
      'RuleDescription',
      'Price Diff 1When price difference of SENSEX highest CE vs PE is greater than 7.00 → Move Away (auto 25%)',
      'NIFTY StraddleSELL ATM +0 > 150 · Disarmed · 0/3',
    ]);
    await userEvent.click(screen.getByRole('button', { name: 'Clear All' }));
    expect(screen.getByText('No active rules')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Clear All' })).toBeDisabled();
    expect(rule(store, 'priceDiffRules', 'SENSEX').enabled).toBe(false);
    expect(typeof rule(store, 'straddleRules').clearedAt).toBe('number');
    expect(saves()).toHaveLength(4);
  });
});

describe('price interest', () => {
  const straddle = { uniqueId: 's1', enabled: true, index: 'NIFTY', expiry: EXPIRY, capturedCeInstrumentId: 77, capturedPeInstrumentId: '78' };

  it('retains the chain and captured tokens of an enabled straddle rule and releases them when it is disabled', async () => {
    act(() => marketData.setChainSnapshot('NIFTY', EXPIRY, [{ strike: 24000, ce_id: 3, pe_id: 4, ce_price: null, pe_price: null }, { strike: 23950, ce_id: 1, pe_id: 2, ce_price: null, pe_price: null }], 24000));
    await setup({ saved: { straddleRules: [straddle] } });
    await waitFor(() => expect(pins).toHaveLength(1));
    expect(pins[0]).toMatchObject({ account_id: ACCOUNT, tokens: [1, 2, 3, 4, 77, 78] });
    expect(pins[0]!.owner).toMatch(/^automation:[0-9a-f-]{36}$/);
    await userEvent.click(screen.getByRole('switch', { name: 'Enable NIFTY straddle rule' }));
    await waitFor(() => expect(pins).toHaveLength(2));
    expect(pins[1]).toEqual({ owner: pins[0]!.owner, account_id: ACCOUNT, tokens: [] });
  });

  it('a refused retain shows the notification', async () => {
    pinsReply = () => ({ success: false, error: 'Too many owners' });
    await setup({ saved: { straddleRules: [straddle] } });
    await waitFor(() => expect(messages()).toContain('Active instrument subscription failed. Automation requires current prices.'));
  });
});

describe('expiry and hedge', () => {
  it('a new selected expiry goes into the straddle rules that are neither busy nor enabled', async () => {
    const saved = {
      straddleRules: [
        { uniqueId: 'a', enabled: false, index: 'NIFTY', expiry: EXPIRY },
        { uniqueId: 'b', enabled: true, index: 'SENSEX', expiry: EXPIRY },
        { uniqueId: 'c', enabled: false, index: 'BANKNIFTY', expiry: EXPIRY, cycleActive: true },
      ],
    };
    const { store, rerender } = await setup({ saved });
    rerender(
      <SettingsProvider authenticatedUserId={ACCOUNT}>
        <RulesPanel selectedIndex="NIFTY" selectedExpiry="2026-12-31" formStore={store} />
      </SettingsProvider>,
    );
    await waitFor(() => expect(saves()).toHaveLength(1));
    expect(Object.fromEntries(lastRules().straddleRules!.slice(0, 3).map((r) => [r.uniqueId, r.expiry]))).toEqual({ a: '2026-12-31', b: EXPIRY, c: EXPIRY });
  });

  it('mirrors the session hedge choices both ways, clamping the distance', async () => {
    const { store } = await setup({ saved: { straddleRules: [{ uniqueId: 'a', enabled: false, index: 'NIFTY', autoHedgeEnabled: false, autoHedgeDistance: 5 }] } });
    act(() => topBarSession.setHedge({ enabled: true, index: 'NIFTY', distance: 8 }));
    expect(rule(store, 'straddleRules')).toMatchObject({ autoHedgeEnabled: true, autoHedgeDistance: 8 });
    await commit('Hedge Dist', '40');
    expect(rule(store, 'straddleRules').autoHedgeDistance).toBe(20);
    expect(JSON.parse(sessionStorage.getItem('tradingTopBarSession_v2')!).autoHedgeSL).toMatchObject({ enabled: true, strikeDistance: { NIFTY: 20 } });
  });
});

describe('rendering', () => {
  it('a poll with unchanged rules draws nothing again, and a tick draws only the straddle row showing it', async () => {
    act(() => {
      livePrices.setPrice(11, 100);
      orders.mergeServerPositions([shortPosition(11, 'CE', 24000)]);
    });
    const saved = {
      straddleRules: [{ uniqueId: 's1', enabled: true, index: 'NIFTY', expiry: EXPIRY, capturedCeInstrumentId: 77, capturedPeInstrumentId: 78 }],
      priceCheckRules: [{ uniqueId: 'pc', enabled: true, index: 'NIFTY', ceTriggerValue: 120 }],
    };
    await setup({ saved });
    await waitFor(() => expect(pins).toHaveLength(1));
    renders.clear();
    act(() => automationStore.setState({ snapshot: makeView({ settings: { rules: structuredClone(saved) }, reason: 'Waiting for the market feed' }) }));
    expect([...renders.entries()]).toEqual([]);
    act(() => livePrices.setPrice(77, 101));
    expect([...renders.entries()]).toEqual([['straddle', 1]]);
  });
});
