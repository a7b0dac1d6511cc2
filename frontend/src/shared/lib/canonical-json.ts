// Canonical JSON text: the value as JSON would send it (members left undefined dropped), with the
// members of every object sorted by name and arrays kept in order. Two values with the same text
// mean the same thing to a reader of the JSON, whatever order their members were built in.
//
// Exports: `canonicalJson` (value -> text), `canonicalEqual` (two values -> same text).

function sorted(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(sorted);
  if (value !== null && typeof value === 'object') {
    const obj = value as Record<string, unknown>;
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(obj).sort()) out[key] = sorted(obj[key]);
    return out;
  }
  return value;
}

/** The canonical JSON text of `value`; undefined (nothing JSON would send) gives "null". */
export function canonicalJson(value: unknown): string {
  const text = JSON.stringify(value);
  if (text === undefined) return 'null';
  return JSON.stringify(sorted(JSON.parse(text)));
}

/** True when the two values have the same canonical JSON text. */
export function canonicalEqual(a: unknown, b: unknown): boolean {
  return a === b || canonicalJson(a) === canonicalJson(b);
}
