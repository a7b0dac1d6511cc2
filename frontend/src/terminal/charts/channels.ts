import { emitTo, isDesktop, listen } from '@/shared/bridge/bridge';

// The two message channels between the windows of one owner. In the desktop each is a shell
// event of the channel's name addressed to one window label; in a plain browser a broadcast
// channel of that name. Sending never throws.

export const BROADCAST_UNAVAILABLE = 'Chart-window synchronization is unavailable in this browser';

export interface ChartChannel {
  send(target: string, message: unknown): void;
  close(): void;
}

export const bridgeChannelName = (ownerId: string) => `chart-trading-${ownerId}`;
export const workspaceChannelName = (ownerId: string) => `chart-workspace-${ownerId}`;

/**
 * Opens the channel `name` for the window `ownId`. With `wrap`, browser messages travel as
 * `{target, message}` and only those for `ownId` are taken (the workspace channel); without it
 * every message is taken and the message itself says whom it is for (the bridge channel).
 */
export function openChartChannel(
  name: string,
  ownId: string,
  onMessage: (message: unknown) => void,
  wrap: boolean,
): ChartChannel {
  if (isDesktop()) {
    let closed = false;
    let stop: (() => void) | null = null;
    listen(name, (payload) => {
      if (!closed) onMessage(payload);
    })
      .then((unlisten) => {
        if (closed) unlisten();
        else stop = unlisten;
      })
      .catch(() => {});
    return {
      send(target, message) {
        if (closed) return;
        emitTo(target, name, message).catch(() => {});
      },
      close() {
        closed = true;
        stop?.();
      },
    };
  }
  if (typeof BroadcastChannel === 'undefined') throw new Error(BROADCAST_UNAVAILABLE);
  const channel = new BroadcastChannel(name);
  channel.onmessage = (ev: MessageEvent<unknown>) => {
    const data = ev.data;
    if (!wrap) return onMessage(data);
    if (data && typeof data === 'object' && (data as { target?: unknown }).target === ownId) {
      onMessage((data as { message?: unknown }).message);
    }
  };
  return {
    send(target, message) {
      try {
        channel.postMessage(wrap ? { target, message } : message);
      } catch {
        // A closed channel or an uncloneable message: the send is lost, as a send may be.
      }
    },
    close() {
      channel.close();
    },
  };
}
