// The schema step of the back-end contract suite: reads what the suite recorded from a back end's
// two streams (one {"broker", "stream", "event", "data"} a line) and checks every event against
// the front end's own schema of its name (frontend/src/shared/stream/events.ts), the one
// description of each event's fields. Prints one line per refused event name (with the field
// that failed) and exits 1 when any was refused; else prints "<n> events match their schemas".
//
// Usage: node testing/contract/check-events.mjs <recording.jsonl>
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = join(fileURLToPath(new URL('.', import.meta.url)), '..', '..');
const frontend = join(root, 'frontend');
const require = createRequire(join(frontend, 'package.json'));
const ts = require('typescript');

// The schemas file imports nothing but zod: strip its types and point the import at the front
// end's zod.
const source = readFileSync(join(frontend, 'src', 'shared', 'stream', 'events.ts'), 'utf8');
const js = ts
  .transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } })
  .outputText.replace(/from 'zod'/g, `from '${pathToFileURL(require.resolve('zod')).href}'`);
const dir = mkdtempSync(join(tmpdir(), 'hz-stream-schemas-'));
const file = join(dir, 'events.mjs');
writeFileSync(file, js);
const { MarketEvents, TradingEvents } = await import(pathToFileURL(file).href);
rmSync(dir, { recursive: true, force: true });

const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.trim() !== '');
const refused = new Map();
for (const line of lines) {
  const e = JSON.parse(line);
  const schemas = e.stream === 'market' ? MarketEvents : TradingEvents;
  const key = `${e.broker} ${e.stream} ${e.event}`;
  if (refused.has(key)) continue;
  const schema = Object.hasOwn(schemas, e.event) ? schemas[e.event] : null;
  if (!schema) {
    refused.set(key, 'has no schema');
    continue;
  }
  const read = schema.safeParse(e.data);
  if (!read.success) {
    const issue = read.error.issues[0];
    refused.set(key, `field "${issue.path.join('.') || '(data)'}" ${issue.message}`);
  }
}
for (const [key, why] of refused) console.log(`refused: ${key}: ${why}`);
if (refused.size > 0) process.exit(1);
console.log(`${lines.length} events match their schemas`);
