import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { Tooltip } from 'radix-ui';
import { installFakeBridge } from '@/testing/fake-bridge';
import { LOG_REFRESH_MS, LogViewer, resetLogViewerForTests } from '@/desktop-shell/components/log-viewer';
import { todayLogDate } from '@/desktop-shell/lib/log-lines';

function renderViewer() {
  return render(
    <Tooltip.Provider>
      <LogViewer />
    </Tooltip.Provider>,
  );
}

describe('LogViewer', () => {
  beforeEach(() => {
    resetLogViewerForTests();
    // jsdom lays nothing out: give the list a window's height so that its rows are drawn.
    vi.spyOn(Element.prototype, 'clientHeight', 'get').mockReturnValue(600);
    vi.spyOn(Element.prototype, 'clientWidth', 'get').mockReturnValue(800);
    vi.useFakeTimers({ shouldAdvanceTime: true });
  });
  afterEach(() => vi.useRealTimers());

  it("puts today first when its file does not exist yet and shows No logs yet.", async () => {
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    installFakeBridge({ get_log_dates: () => ['14-12-2026', '13-12-2026'], get_logs_for_date: () => [] });
    renderViewer();
    await user.click(screen.getByRole('button', { name: 'Backend logs' }));
    const dialog = await screen.findByRole('dialog', { name: 'Backend Logs (IST)' });
    const select = within(dialog).getByLabelText('Log date');
    await vi.waitFor(() => expect(within(select).getAllByRole('option')).toHaveLength(4));
    const labels = within(select).getAllByRole('option').map((o) => o.textContent);
    expect(labels.slice(2)).toEqual(['14-Dec-26', '13-Dec-26']);
    expect(labels[0]).toBe('Select date');
    expect(select).toHaveValue(todayLogDate());
    expect(await within(dialog).findByText('No logs yet.')).toBeInTheDocument();
  });

  it('shows levels, filters, refreshes today every 3 s and loads an older day once', async () => {
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    const today = todayLogDate();
    const bridge = installFakeBridge({
      get_log_dates: () => [today, '01-01-2026'],
      get_logs_for_date: (args) =>
        args?.date === today
          ? ['2026-01-05T10:00:00.123456Z  INFO started', '2026-01-05T10:00:01Z WARN slow reply', 'no time here']
          : ['2026-01-01T04:00:00Z ERROR old day'],
    });
    renderViewer();
    await user.click(screen.getByRole('button', { name: 'Backend logs' }));
    const dialog = await screen.findByRole('dialog', { name: 'Backend Logs (IST)' });
    const log = within(dialog).getByRole('log', { name: 'Log lines' });
    expect(await within(log).findByText('started')).toBeInTheDocument();
    expect(within(log).getByText('15:30:00.123')).toBeInTheDocument();
    expect(within(log).getByText('INFO')).toHaveClass('log-info');
    expect(within(log).getByText('—')).toBeInTheDocument();

    await user.type(within(dialog).getByPlaceholderText('Search logs…'), 'warn');
    expect(within(log).getByText('slow reply')).toBeInTheDocument();
    expect(within(log).queryByText('started')).toBeNull();
    await user.clear(within(dialog).getByPlaceholderText('Search logs…'));
    await user.type(within(dialog).getByPlaceholderText('Search logs…'), 'nothing like it');
    expect(within(log).getByText('No logs match your search.')).toBeInTheDocument();
    await user.clear(within(dialog).getByPlaceholderText('Search logs…'));

    const loads = () => bridge.calls.filter((c) => c.cmd === 'get_logs_for_date').map((c) => c.args?.date);
    expect(loads()).toEqual([today]);
    await act(async () => vi.advanceTimersByTime(LOG_REFRESH_MS));
    expect(loads()).toEqual([today, today]);

    await user.selectOptions(within(dialog).getByLabelText('Log date'), '01-01-2026');
    expect(await within(log).findByText('old day')).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTime(3 * LOG_REFRESH_MS));
    expect(loads()).toEqual([today, today, '01-01-2026']);

    await user.selectOptions(within(dialog).getByLabelText('Log date'), today);
    await act(async () => vi.advanceTimersByTime(LOG_REFRESH_MS));
    expect(loads()).toEqual([today, today, '01-01-2026', today, today]);
  });

  it('outside the desktop app opens empty', async () => {
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderViewer();
    await user.click(screen.getByRole('button', { name: 'Backend logs' }));
    expect(await screen.findByText('No logs yet.')).toBeInTheDocument();
  });
});
