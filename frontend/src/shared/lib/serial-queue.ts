// A queue that runs asynchronous tasks strictly one after another, in the order they were handed
// in: a task starts only once the previous one has settled, whether it succeeded or failed, and a
// failure goes to the caller of that task alone.
//
// Exports: `createSerialQueue` -> `SerialQueue` (`run(task)`: the task's own result).

export interface SerialQueue {
  /** Runs `task` after every task handed in before it has settled; resolves or rejects as it does. */
  run<T>(task: () => Promise<T>): Promise<T>;
}

export function createSerialQueue(): SerialQueue {
  let tail: Promise<unknown> = Promise.resolve();
  return {
    run<T>(task: () => Promise<T>): Promise<T> {
      const result = tail.then(task, task);
      tail = result.catch(() => undefined);
      return result;
    },
  };
}
