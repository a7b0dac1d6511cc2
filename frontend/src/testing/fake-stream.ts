import type { SocketListener } from '@/shared/ws/socket-client';

/** A stream's subscribe operation for tests: `emit` calls the listeners of an event as the socket would. */
export function fakeStream() {
  const listeners = new Map<string, Set<SocketListener>>();
  return {
    subscribe: (event: string, cb: SocketListener) => {
      const set = listeners.get(event) ?? new Set();
      set.add(cb);
      listeners.set(event, set);
      return () => set.delete(cb);
    },
    emit: (event: string, data: unknown) => listeners.get(event)?.forEach((cb) => cb(data)),
    /** How many listeners are subscribed now. */
    count: () => [...listeners.values()].reduce((n, s) => n + s.size, 0),
  };
}
