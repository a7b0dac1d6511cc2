import type { StreamSchemas } from '@/shared/stream/events';

// The check at a stream's boundary: each event is read against its schema where its JSON is
// parsed. An event that fails is dropped, never half-shown: a back end that renamed a field
// would otherwise fill the screen with "--" and say nothing. The first failure of each event
// name is logged with the field that failed and why; later ones of that name are dropped
// quietly, so a back end that sends thousands a second does not flood the console.

/** What the check yields for an event it refuses. */
export const REFUSED: unique symbol = Symbol('refused');

/** The event's data as its schema read it, or REFUSED. */
export type EventCheck = (event: string, data: unknown) => unknown;

export interface Refusal {
  event: string;
  /** The failing field's path, e.g. "rows.0.ce_price"; "(data)" for the data itself. */
  field: string;
  reason: string;
}

/** The first problem of a failed read, as a field path and its reason. */
export function firstProblem(error: { issues: readonly { path: readonly PropertyKey[]; message: string }[] }): Omit<Refusal, 'event'> {
  const issue = error.issues[0];
  const field = issue && issue.path.length > 0 ? issue.path.map(String).join('.') : '(data)';
  return { field, reason: issue?.message ?? 'invalid' };
}

const consoleLog = (r: Refusal) =>
  console.error(`[stream] Dropped "${r.event}" events: field "${r.field}" ${r.reason}`);

/** A check for one stream; `log` hears the first refusal of each event name. */
export function streamCheck(schemas: StreamSchemas, log: (r: Refusal) => void = consoleLog): EventCheck {
  const logged = new Set<string>();
  const refuse = (r: Refusal) => {
    if (!logged.has(r.event)) {
      logged.add(r.event);
      log(r);
    }
    return REFUSED;
  };
  return (event, data) => {
    const schema = Object.hasOwn(schemas, event) ? schemas[event] : undefined;
    if (!schema) return refuse({ event, field: '(event)', reason: 'has no schema' });
    const read = schema.safeParse(data);
    return read.success ? read.data : refuse({ event, ...firstProblem(read.error) });
  };
}
