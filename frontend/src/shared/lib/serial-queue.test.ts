import { createSerialQueue } from '@/shared/lib/serial-queue';
import { deferred } from '@/testing/deferred';


describe('serial queue', () => {
  it('starts a task only after the previous one settled, and goes on after a failure', async () => {
    const q = createSerialQueue();
    const started: string[] = [];
    const first = deferred<string>();
    const second = deferred<string>();
    const a = q.run(() => {
      started.push('a');
      return first.promise;
    });
    const b = q.run(() => {
      started.push('b');
      return second.promise;
    });
    const c = q.run(async () => {
      started.push('c');
      return 'c';
    });
    await Promise.resolve();
    expect(started).toEqual(['a']);
    first.reject(new Error('a failed'));
    await expect(a).rejects.toThrow('a failed');
    await Promise.resolve();
    expect(started).toEqual(['a', 'b']);
    second.resolve('b');
    await expect(b).resolves.toBe('b');
    await expect(c).resolves.toBe('c');
    expect(started).toEqual(['a', 'b', 'c']);
  });

  it('a task that throws before returning a promise fails only its caller', async () => {
    const q = createSerialQueue();
    const bad = q.run<string>(() => {
      throw new Error('at once');
    });
    await expect(bad).rejects.toThrow('at once');
    await expect(q.run(async () => 'next')).resolves.toBe('next');
  });
});
