import { act, renderHook } from '@testing-library/react';
import { useMasterStatus, type MasterStatusApi } from '@/app/terminal/use-master-status';

function setup(api: Partial<MasterStatusApi>) {
  const full: MasterStatusApi = {
    getMasterProgress: async () => ({ stage: 'done' }),
    postMasterGenerate: async () => ({ success: true }),
    ...api,
  };
  return renderHook(() => useMasterStatus(full));
}

it.each([
  ['a finished refresh', async () => ({ stage: 'done' }), ''],
  ['a failed refresh with its message', async () => ({ stage: 'error', message: 'Instrument dump unreadable' }), 'Instrument dump unreadable'],
  ['a failed refresh without a message', async () => ({ stage: 'error' }), 'Master refresh failed'],
  ['an unreadable status', async () => Promise.reject(new Error('offline')), 'Unable to check master refresh status. Retry the refresh.'],
])('reading %s shows %j', async (_case, getMasterProgress, error) => {
  const { result } = setup({ getMasterProgress });
  await act(() => result.current.read());
  expect(result.current.error).toBe(error);
});

it('a successful retry clears the error and runs the follow-up; a refused one keeps its message', async () => {
  let reply: { success: boolean; message?: string } = { success: false, message: 'Kite refused the dump' };
  const { result } = setup({
    getMasterProgress: async () => ({ stage: 'error', message: 'old failure' }),
    postMasterGenerate: async () => reply,
  });
  await act(() => result.current.read());
  const after = vi.fn();
  await act(() => result.current.retry(after));
  expect(result.current.error).toBe('Kite refused the dump');
  expect(after).not.toHaveBeenCalled();
  reply = { success: true };
  await act(() => result.current.retry(after));
  expect(result.current.error).toBe('');
  expect(result.current.refreshing).toBe(false);
  expect(after).toHaveBeenCalledOnce();
});
