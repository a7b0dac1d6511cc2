import type { z } from 'zod';

// Replies of the local API and messages between windows are checked where they arrive, against a
// small schema each, never cast: a reply of the wrong shape becomes an error the screen shows.

/** The reply checked against `schema`; throws "<what> was malformed." when it does not fit. */
export function parseReply<S extends z.ZodType>(schema: S, data: unknown, what: string): z.infer<S> {
  const checked = schema.safeParse(data);
  if (!checked.success) throw new Error(`The local API's ${what} reply was malformed.`);
  return checked.data;
}

/** The message checked against `schema`, or null when it does not fit (messages are dropped). */
export function parseMessage<S extends z.ZodType>(schema: S, data: unknown): z.infer<S> | null {
  const checked = schema.safeParse(data);
  return checked.success ? checked.data : null;
}
