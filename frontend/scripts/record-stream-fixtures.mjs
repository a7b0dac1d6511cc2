// Records what each fake broker's back end sends the page on its two streams, as the page's own
// sockets receive it, into the fixtures the stream schemas are tested against
// (src/shared/stream/fixtures/<broker>.jsonl, one {"stream", "event", "data"} a line). For each
// broker: the program signed in to its fake (`fake-kite --market`, `fake-kotak`), one bought lot
// of the chain's ATM call placed through the local API so that orders and positions move, then
// `seconds` of both streams. To keep the files small, at most `perEvent` events of each name are
// kept (the first ones, then one in every hundred later ones).
//
// Usage: node scripts/record-stream-fixtures.mjs [path/to/halvex-zurove] [seconds=180] [perEvent=12]
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openTerminal, until } from '../../app/tests/browser/harness.mjs';

const seconds = Number(process.argv[3] ?? 180);
const perEvent = Number(process.argv[4] ?? 12);
const out = join(fileURLToPath(new URL('.', import.meta.url)), '..', 'src', 'shared', 'stream', 'fixtures');

async function record(broker, fakeArgs) {
  const seen = new Map();
  const kept = [];
  let snapshot = null;
  const onPage = (page) =>
    page.on('websocket', (ws) => {
      const stream = new URL(ws.url()).pathname === '/ws/trading' ? 'trading' : new URL(ws.url()).pathname === '/ws/market' ? 'market' : null;
      if (!stream) return;
      ws.on('framereceived', ({ payload }) => {
        if (typeof payload !== 'string') return;
        let msg;
        try {
          msg = JSON.parse(payload);
        } catch {
          return;
        }
        if (typeof msg?.event !== 'string' || msg.event === 'ping') return;
        if (msg.event === 'option_chain_snapshot' && msg.data?.rows?.length > 0) snapshot = msg.data;
        const key = `${stream}|${msg.event}`;
        const n = (seen.get(key) ?? 0) + 1;
        seen.set(key, n);
        if (n <= perEvent / 2 || (n % 100 === 0 && n / 100 <= perEvent / 2)) kept.push({ stream, event: msg.event, data: msg.data });
      });
    });
  const t = await openTerminal({ broker, fakeArgs, onPage, name: `record-${broker}` });
  try {
    const chain = await until('an option chain', 60000, async () => {
      const c = await (await t.api('/api/market/option-chain')).json();
      return c.selection && snapshot ? c : null;
    });
    const row = snapshot.rows[Math.floor(snapshot.rows.length / 2)];
    const order = {
      exchange: 'NFO',
      instrument_token: Number(row.ce_id),
      transaction_type: 'BUY',
      product: 'NRML',
      order_type: 'MARKET',
      quantity: chain.selection.lot_size,
      validity: 'DAY',
      market_protection_pct: 5,
    };
    const placed = await until('the order to be taken', 90000, async () => {
      const r = await (await t.api('/api/trading/orders', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ orders: [order] }) })).json();
      return r.data?.succeeded === 1 ? r : (await new Promise((res) => setTimeout(res, 2000)), null);
    }).catch((e) => ({ failed: e.message }));
    console.log(`${broker}: order ${JSON.stringify(placed).slice(0, 200)}`);
    await new Promise((r) => setTimeout(r, seconds * 1000));
  } finally {
    await t.close();
  }
  writeFileSync(join(out, `${broker}.jsonl`), kept.map((e) => JSON.stringify(e)).join('\n') + '\n');
  console.log(`${broker}: ${kept.length} events kept of ${[...seen.values()].reduce((a, b) => a + b, 0)}: ${[...seen.entries()].map(([k, n]) => `${k} ${n}`).join(', ')}`);
}

await record('zerodha', ['--market']);
await record('kotak', []);
process.exit(0);
