import { z } from 'zod';

// Replies of the local API and messages between windows are checked where they arrive, against a
// small schema each, never cast: a reply of the wrong shape becomes an error the screen shows.

// Some back ends answer a refused request with status 200 and their reason in `error`.
const Refusal = z.object({ success: z.literal(false), error: z.string().min(1) });

/**
 * The reply checked against `schema`. Throws the back end's own reason when it answered
 * `success: false` with an `error` text, else "The local API's <what> reply was malformed." when
 * the reply does not fit.
 */
export function parseReply<S extends z.ZodType>(schema: S, data: unknown, what: string): z.infer<S> {
  const checked = schema.safeParse(data);
  if (checked.success) return checked.data;
  const refused = Refusal.safeParse(data);
  if (refused.success) throw new Error(refused.data.error);
  throw new Error(`The local API's ${what} reply was malformed.`);
}

/** The message checked against `schema`, or null when it does not fit (messages are dropped). */
export function parseMessage<S extends z.ZodType>(schema: S, data: unknown): z.infer<S> | null {
  const checked = schema.safeParse(data);
  return checked.success ? checked.data : null;
}
