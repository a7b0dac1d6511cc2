import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { automation } from '@/shared/stores/automation';
import { makeView } from '@/testing/automation-view';
import { AutomationBanner } from '@/automation-engine/banner/automation-banner';
import { errorsShown, fakeEngine, resetPage } from '@/automation-engine/testing/engine';
import { renderWithAccount } from '@/automation-engine/testing/with-account';

beforeEach(() => resetPage());

const banner = () => screen.getByRole('region', { name: 'Automation' });

describe('notice', () => {
  it.each([
    ['armed with a reason', makeView({ armed: true, reason: 'Waiting for prices' }), 'Automation paused · Waiting for prices'],
    ['disarmed with a reason', makeView({ reason: 'Waiting for positions' }), 'Automation disarmed · Waiting for positions'],
    ['disarmed without one', makeView(), 'Automation disarmed'],
    ["another account's view", makeView({ account: 'XY9999' }), 'Automation disarmed · Synchronizing client automation'],
  ])('%s', async (_n, view, text) => {
    fakeEngine(view);
    await automation.read();
    await renderWithAccount(<AutomationBanner broker="zerodha" />);
    expect(within(banner()).getByText(/^Automation (paused|disarmed)/).parentElement).toHaveTextContent(text + 'Dismiss');
  });

  it('shows nothing while armed without a reason', async () => {
    fakeEngine(makeView({ armed: true }));
    await automation.read();
    await renderWithAccount(<AutomationBanner broker="zerodha" />);
    expect(within(banner()).queryByText(/Automation/)).toBeNull();
  });

  it('after a failed poll reads as disarmed and synchronising', async () => {
    const engine = fakeEngine(makeView({ armed: true }));
    await automation.read();
    engine.bridge.handlers.automation_get = () => {
      throw new Error('The automation engine is unavailable');
    };
    await renderWithAccount(<AutomationBanner broker="zerodha" />);
    await act(() => automation.read().catch(() => undefined));
    expect(banner()).toHaveTextContent('Automation disarmed · Synchronizing client automation');
  });

  it('stays dismissed until the reason changes', async () => {
    const engine = fakeEngine(makeView({ reason: 'Waiting for positions' }));
    await automation.read();
    await renderWithAccount(<AutomationBanner broker="zerodha" />);
    await userEvent.click(screen.getByRole('button', { name: 'Dismiss automation notice' }));
    expect(screen.queryByText(/Automation disarmed/)).toBeNull();
    await act(() => automation.read());
    expect(screen.queryByText(/Automation disarmed/)).toBeNull();
    engine.view = makeView({ reason: 'Waiting for prices' });
    await act(() => automation.read());
    expect(banner()).toHaveTextContent('Automation disarmed · Waiting for prices');
  });

  it('is not shown outside the desktop program', async () => {
    await renderWithAccount(<AutomationBanner broker="zerodha" />);
    expect(screen.queryByRole('region', { name: 'Automation' })).toBeNull();
  });
});

describe('arm button', () => {
  it.each([
    ['another account', makeView({ account: 'XY9999' }), 'Arm saved rules', true],
    ['neither armed nor ready', makeView({ ready: false }), 'Arm saved rules', true],
    ['ready', makeView(), 'Arm saved rules', false],
    ['armed, not ready', makeView({ armed: true, ready: false }), 'Disarm rules', false],
  ])('%s', async (_n, view, label, disabled) => {
    fakeEngine(view);
    await automation.read();
    await renderWithAccount(<AutomationBanner broker="zerodha" />);
    const button = screen.getByRole('button', { name: label });
    if (disabled) expect(button).toBeDisabled();
    else expect(button).toBeEnabled();
  });

  it('arming first saves the current preferences, then arms; disarming only disarms', async () => {
    const engine = fakeEngine(makeView());
    await automation.read();
    await renderWithAccount(<AutomationBanner broker="zerodha" />);
    await userEvent.click(screen.getByRole('button', { name: 'Arm saved rules' }));
    await screen.findByRole('button', { name: 'Disarm rules' });
    const cmds = engine.bridge.calls.map((c) => c.cmd).filter((c) => c !== 'automation_get');
    expect(cmds).toEqual(['automation_save', 'automation_arm']);
    expect(engine.saves[0]).toEqual({
      execution: expect.objectContaining({ triggerTicks: 1, trailingSL: { mode: 'profit', ratio: '1:2' } }),
    });
    expect(engine.bridge.calls.at(-1)?.args).toEqual({ account: 'AB1234', armed: true });
    await userEvent.click(screen.getByRole('button', { name: 'Disarm rules' }));
    await screen.findByRole('button', { name: 'Arm saved rules' });
    expect(engine.bridge.calls.at(-1)).toEqual({ cmd: 'automation_arm', args: { account: 'AB1234', armed: false } });
  });

  it("shows the engine's refusal as an error notification", async () => {
    const engine = fakeEngine(makeView());
    engine.bridge.handlers.automation_arm = () => {
      throw new Error('Wait for broker positions and orders to finish reconciling');
    };
    await automation.read();
    await renderWithAccount(<AutomationBanner broker="zerodha" />);
    await userEvent.click(screen.getByRole('button', { name: 'Arm saved rules' }));
    await waitFor(() => expect(errorsShown()).toEqual(['Wait for broker positions and orders to finish reconciling']));
  });
});

describe('releasing a hold', () => {
  const CLEAR =
    'Confirm you reviewed the broker order book and positions for the unknown order. Clearing it allows you to arm these rules again.';

  it.each([
    ['zerodha', [] as string[]],
    ['kotak', [] as string[]],
    ['dhan', ['D-1', 'D-2']],
    ['fyers', ['F-9']],
  ] as const)('%s: clears the reviewed order with the held ids it showed', async (broker, ids) => {
    const engine = fakeEngine(makeView({ pendingUnknown: true, reason: 'An order outcome is unknown. Review the broker order book before clearing it.' }));
    engine.bridge.handlers.automation_clear_unknown = () => makeView();
    await automation.read();
    await renderWithAccount(<AutomationBanner broker={broker} />, broker, {
      'GET /api/trading/health': { body: { success: true, pending_unknown_ids: ids } },
    });
    await userEvent.click(screen.getByRole('button', { name: 'Clear reviewed order' }));
    const dialog = await screen.findByRole('dialog');
    expect(dialog).toHaveTextContent(CLEAR);
    for (const id of ids) expect(within(dialog).getByText(id)).toBeInTheDocument();
    await userEvent.click(within(dialog).getByRole('button', { name: 'Clear reviewed order' }));
    await waitFor(() =>
      expect(engine.bridge.calls.at(-1)).toEqual({ cmd: 'automation_clear_unknown', args: { account: 'AB1234', reviewedIds: ids } }),
    );
  });

  it('shows the refusal when the hold changed', async () => {
    const engine = fakeEngine(makeView({ pendingUnknown: true }));
    engine.bridge.handlers.automation_clear_unknown = () => {
      throw new Error("The broker's uncertain order hold changed. Review the broker orders again before clearing.");
    };
    await automation.read();
    await renderWithAccount(<AutomationBanner broker="dhan" />, 'dhan', {
      'GET /api/trading/health': { body: { success: true, pending_unknown_ids: ['D-1'] } },
    });
    await userEvent.click(screen.getByRole('button', { name: 'Clear reviewed order' }));
    await userEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Clear reviewed order' }));
    await waitFor(() =>
      expect(errorsShown()).toEqual(["The broker's uncertain order hold changed. Review the broker orders again before clearing."]),
    );
  });

  it('discards the queued leg after the confirmation', async () => {
    const engine = fakeEngine(makeView({ continuationReady: true }));
    engine.bridge.handlers.automation_discard_continuation = () => makeView();
    await automation.read();
    await renderWithAccount(<AutomationBanner broker="zerodha" />);
    expect(banner()).toHaveTextContent('A follow-up leg is queued.');
    await userEvent.click(screen.getByRole('button', { name: 'Discard queued leg' }));
    const dialog = await screen.findByRole('dialog');
    expect(dialog).toHaveTextContent('Discard the queued leg? Any orders already filled will remain in your broker account.');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Discard queued leg' }));
    await waitFor(() => expect(screen.queryByText('A follow-up leg is queued.')).toBeNull());
    expect(engine.bridge.calls.at(-1)).toEqual({ cmd: 'automation_discard_continuation', args: { account: 'AB1234' } });
  });
});
