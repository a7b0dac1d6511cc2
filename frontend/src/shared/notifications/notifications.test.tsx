import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { HISTORY_KEY, notificationHistory } from '@/shared/notifications/history';
import { badgeText, NotificationsPanel } from '@/shared/notifications/notifications-panel';
import { notify } from '@/shared/notifications/notify';
import { SoundPlayer } from '@/shared/notifications/sound-player';
import { toast } from '@/shared/notifications/toast';

const stored = () => JSON.parse(localStorage.getItem(HISTORY_KEY) ?? 'null');

describe('notification history', () => {
  it('keeps at most 200 records, newest first', () => {
    for (let i = 1; i <= 201; i++) notificationHistory.add(`n${i}`, 'info');
    const items = stored();
    expect(items).toHaveLength(200);
    expect(items[0].message).toBe('n201');
    expect(items.at(-1).message).toBe('n2');
  });

  it('empties a history left over from yesterday on the first read and writes it back', () => {
    const yesterday = new Date(Date.now() - 86_400_000).toISOString();
    localStorage.setItem(HISTORY_KEY, JSON.stringify([{ id: 1, message: 'old', type: 'info', read: false, created_at: yesterday }]));
    expect(notificationHistory.page(20)).toEqual([]);
    expect(stored()).toEqual([]);
  });

  it.each(['{"not":"an array"}', 'broken json'])('reads %j as empty', (raw) => {
    localStorage.setItem(HISTORY_KEY, raw);
    expect(notificationHistory.unreadCount()).toBe(0);
  });

  it('announces additions, counts unread and marks all read', () => {
    const seen = vi.fn();
    window.addEventListener('notification-added', seen);
    notificationHistory.add('a', 'error');
    notificationHistory.add('b', 'success');
    expect(notificationHistory.unreadCount()).toBe(2);
    notificationHistory.markAllRead();
    expect(notificationHistory.unreadCount()).toBe(0);
    expect(seen).toHaveBeenCalledTimes(3);
    window.removeEventListener('notification-added', seen);
  });
});

describe('notify', () => {
  it('turns a loading toast into its outcome: one toast id, one record, first created_at kept', () => {
    const show = vi.spyOn(toast, 'show');
    const loadingId = 1_700_000_000_000_123;
    notify('Placing…', 'info', { id: loadingId });
    const first = stored()[0];
    vi.setSystemTime(Date.now() + 1_000);
    notify('Order placed', 'success', { id: loadingId });
    vi.useRealTimers();
    const items = stored();
    expect(items).toHaveLength(1);
    expect(items[0]).toMatchObject({ id: loadingId, message: 'Order placed', type: 'success', created_at: first.created_at });
    expect(show).toHaveBeenLastCalledWith('success', 'Order placed', { id: loadingId });
  });

  it('gives the toast the record id when no id is given', () => {
    const show = vi.spyOn(toast, 'show');
    const id = notify('Saved', 'success');
    expect(show).toHaveBeenCalledWith('success', 'Saved', { id });
    expect(stored()[0].id).toBe(id);
  });

  it('still shows the toast when storage fails', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    const show = vi.spyOn(toast, 'show');
    notify('Kept on screen', 'warning');
    expect(show).toHaveBeenCalledWith('warning', 'Kept on screen', expect.anything());
  });
});

describe('notifications panel', () => {
  it.each([
    [0, null],
    [7, '7'],
    [99, '99'],
    [150, '99+'],
  ])('badge for %i unread is %j', (n, text) => {
    expect(badgeText(n)).toBe(text);
  });

  it('opens with the day list, marks it read and shows times in IST', async () => {
    notificationHistory.add('Order rejected', 'error');
    notificationHistory.add('Order placed', 'success');
    render(<NotificationsPanel />);
    expect(screen.getByText('2')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: /notifications/i }));
    expect(await screen.findByText('Order placed')).toBeInTheDocument();
    expect(screen.getByText('2 today')).toBeInTheDocument();
    expect(screen.getAllByText(/^\d{2}:\d{2}:\d{2} (AM|PM)$/)).toHaveLength(2);
    expect(notificationHistory.unreadCount()).toBe(0);
  });
});

describe('sound player', () => {
  class FakeParam {
    calls: [string, number, number][] = [];
    setValueAtTime(v: number, t: number) {
      this.calls.push(['set', v, t]);
    }
    exponentialRampToValueAtTime(v: number, t: number) {
      this.calls.push(['exp', v, t]);
    }
  }
  function fakeAudio(initial: AudioContextState, resumes: boolean) {
    const made: { osc: { type: string; frequency: FakeParam; start: ReturnType<typeof vi.fn>; stop: ReturnType<typeof vi.fn> }; gain: FakeParam }[] = [];
    class Ctx {
      state: AudioContextState = initial;
      currentTime = 10;
      destination = {};
      resume() {
        if (resumes) this.state = 'running';
        return resumes ? Promise.resolve() : new Promise<void>(() => {});
      }
      createOscillator() {
        const osc = { type: '', frequency: new FakeParam(), connect: vi.fn(), start: vi.fn(), stop: vi.fn() };
        made.push({ osc, gain: new FakeParam() });
        return osc;
      }
      createGain() {
        return { gain: made.at(-1)!.gain, connect: vi.fn() };
      }
    }
    vi.stubGlobal('AudioContext', Ctx);
    return made;
  }

  it('plays the filled tone as specified', async () => {
    const made = fakeAudio('running', true);
    await new SoundPlayer().play('filled');
    const { osc, gain } = made[0]!;
    expect(osc.type).toBe('sine');
    expect(osc.frequency.calls).toEqual([
      ['set', 880, 10],
      ['set', 1100, 10.1],
    ]);
    expect(gain.calls[0]).toEqual(['set', 0.2, 10]);
    expect(gain.calls[1]![0]).toBe('exp');
    expect(gain.calls[1]![1]).toBe(0.001);
    expect(gain.calls[1]![2]).toBeCloseTo(10.4);
    expect(osc.stop.mock.calls[0]![0]).toBeCloseTo(10.4);
  });

  it('skips and logs a sound while the output stays suspended before a gesture', async () => {
    vi.useFakeTimers();
    const made = fakeAudio('suspended', false);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const p = new SoundPlayer().play('error');
    await vi.advanceTimersByTimeAsync(1_000);
    await p;
    vi.useRealTimers();
    expect(made).toHaveLength(0);
    expect(warn).toHaveBeenCalledWith('[SoundManager] AudioContext not running, skipping sound:', 'error');
  });

  it('logs an unknown kind and reports a missing Web Audio once', async () => {
    fakeAudio('running', true);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await new SoundPlayer().play('chime');
    expect(warn).toHaveBeenCalledWith('[SoundManager] Unknown sound type:', 'chime');
    vi.stubGlobal('AudioContext', undefined);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const player = new SoundPlayer();
    await player.play('filled');
    await player.play('filled');
    expect(error).toHaveBeenCalledTimes(1);
    expect((error.mock.calls[0]![1] as Error).message).toBe('Web Audio API is not supported in this browser');
  });
});
