import type { HalvexBridge } from '@/shared/bridge/bridge';

// A stand-in for the shell's injected bridge: desktop commands answer from a table of handlers
// and every call is recorded.

export type CommandHandler = (args: Record<string, unknown> | undefined) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> | undefined }[];
  handlers: Record<string, CommandHandler>;
  /** Posts a message on an open channel, as a command streaming progress does. */
  send(channelId: number, payload: unknown): void;
}

export function installFakeBridge(handlers: Record<string, CommandHandler>, label = 'main'): FakeBridge {
  const channels = new Map<number, (payload: unknown) => void>();
  let nextChannel = 1;
  const fake: FakeBridge = {
    calls: [],
    handlers,
    send: (id, payload) => channels.get(id)?.(payload),
  };
  const bridge: HalvexBridge = {
    label,
    async invoke(cmd, args) {
      fake.calls.push({ cmd, args });
      const h = fake.handlers[cmd];
      if (!h) throw new Error(`Unknown command ${cmd}`);
      return await h(args);
    },
    channel(onMessage) {
      const id = nextChannel++;
      channels.set(id, onMessage);
      return { id, close: () => channels.delete(id) };
    },
    listen: async () => () => {},
    emit: async () => {},
    emitTo: async () => {},
    createWindow: async () => {},
    setFocus: async () => {},
  };
  window.__HALVEX__ = bridge;
  return fake;
}

/** A command that fails with the given text, as the shell's error reply does. */
export const fails = (text: string): CommandHandler => () => {
  throw new Error(text);
};
