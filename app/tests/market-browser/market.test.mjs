// Browser test of the terminal against a live market: the program (browser mode, fresh
// application-data folders) with `fake-kite --market` behind it, REST, login and ticker alike.
// The test saves the Kite credentials, logs in on the fake's login page, and checks that the
// refresh after the login stored the fake's generated list, that the program follows the default
// NIFTY chain at its nearest current expiry and subscribes its legs at the fake ticker, and that
// the fake's own ticks (nothing is sent by the test) reach the page's market socket as
// `market_data` {instrument_id, price, tick} for the chain's tokens, with prices that change, and
// as chain deltas with Greeks and open-interest updates.
//
// The page's side is read where its market store reads it: the frames of the page's own market
// socket (playwright's WebSocket events), without any test-only hook in the page.
//
// Usage: node market.test.mjs [path/to/halvex-zurove]
//   (fake-kite is taken from the program's folder; CHROMIUM overrides /usr/bin/chromium)
import assert from 'node:assert/strict';
import { indianDate, openTerminal, printProgramOutput, steps } from '../browser/harness.mjs';

const tap = steps();

async function until(what, ms, probe) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what} within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

let t;
let status = 0;
try {
  // Every event the page's sockets receive, parsed, in arrival order.
  const events = [];
  const onPage = (page) =>
    page.on('websocket', (ws) => {
      ws.on('framereceived', ({ payload }) => {
        if (typeof payload !== 'string') return;
        try {
          const event = JSON.parse(payload);
          if (typeof event?.event === 'string') events.push(event);
        } catch {
          // not an event
        }
      });
    });
  t = await openTerminal({ broker: 'zerodha', fakeArgs: ['--market'], onPage, name: 'market' });
  const { page } = t;
  const { rest } = t.urls;
  await page.getByRole('region', { name: 'Option Chain', exact: true }).waitFor({ timeout: 45000 });
  tap.ok('logged in through the fake Kite; the terminal shows');

  const api = async (path) => (await t.api(path)).json();

  // 8 index rows, NIFTY options of three weekly expiries, BANKNIFTY of two monthly ones (41
  // strikes each, a call and a put), four futures.
  const master = await until('the master of the fake market was not stored', 30000, async () => {
    const s = await api('/api/market/master/status');
    return s.exists ? s : null;
  });
  assert.equal(master.instrument_count, 8 + 5 * 82 + 4);
  tap.ok(`the refresh after the login stored the fake market's list (${master.instrument_count} rows)`);

  // The default chain: NIFTY at its nearest expiry that has not passed.
  const chain = await until('the program followed no option chain', 30000, async () => {
    const c = await api('/api/market/option-chain');
    return c.selection ? c : null;
  });
  assert.equal(chain.selection.underlying, 'NIFTY');
  assert.equal(chain.selection.exchange, 'NFO');
  assert.ok(chain.selection.expiry >= indianDate(), `expiry ${chain.selection.expiry} has not passed`);
  assert.equal(chain.selection.lot_size, 75);
  tap.ok(`the program follows NIFTY ${chain.selection.expiry}, the nearest current expiry`);

  // Its legs, as the page receives them in the chain's snapshot.
  const snapshot = await until('no option_chain_snapshot of NIFTY reached the page', 30000, async () =>
    events.find((e) => e.event === 'option_chain_snapshot' && e.data?.index === 'NIFTY' && e.data.rows?.length > 0),
  );
  const legs = new Set(snapshot.data.rows.flatMap((r) => [r.ce_id, r.pe_id]).filter((id) => Number.isInteger(id)));
  assert.ok(legs.size >= 40, `the snapshot names ${legs.size} legs`);
  const subs = await until('the program subscribed none of the chain legs at the fake ticker', 30000, async () => {
    const s = await (await fetch(`${rest}/_fake/ticker/subscriptions`)).json();
    return [...legs].some((id) => s[String(id)]) ? s : null;
  });
  const subscribed = [...legs].filter((id) => subs[String(id)]);
  tap.ok(`the program subscribed ${subscribed.length} of the chain's ${legs.size} legs at the fake ticker`);

  // The fake's own ticks: market_data for the chain's legs, each price one the fake streamed,
  // changing from tick to tick.
  const prices = new Map();
  const moving = await until('no chain leg reached the page with two different prices', 20000, async () => {
    for (const e of events) {
      if (e.event !== 'market_data' || !legs.has(e.data?.instrument_id)) continue;
      assert.equal(typeof e.data.price, 'number');
      assert.equal(e.data.tick.instrument_token, e.data.instrument_id);
      assert.equal(e.data.tick.last_price, e.data.price);
      const seen = prices.get(e.data.instrument_id) ?? new Set();
      seen.add(e.data.price);
      prices.set(e.data.instrument_id, seen);
    }
    events.splice(0, events.length, ...events.filter((e) => e.event !== 'market_data'));
    return [...prices.entries()].find(([, seen]) => seen.size >= 2);
  });
  const [leg, seen] = moving;
  assert.ok([...seen].every((p) => p > 0 && Math.abs(p * 20 - Math.round(p * 20)) < 1e-6), 'prices on the 0.05 tick');
  tap.ok(`market_data for ${prices.size} chain legs reached the page; leg ${leg} moved through ${[...seen].join(', ')}`);


  // The chain's rows follow: a leg's delta carries the volatility the back end solved from the
  // fake's price, and its open interest comes as it changes.
  const delta = await until('no option_chain_delta of a chain leg with an implied volatility', 20000, async () =>
    events.find((e) => e.event === 'option_chain_delta' && legs.has(e.data?.instrument_id) && e.data.greeks?.iv > 0),
  );
  assert.ok(delta.data.greeks.iv > 0.05 && delta.data.greeks.iv < 1, `iv ${delta.data.greeks.iv}`);
  const oi = await until('no oi_update of a chain leg', 20000, async () =>
    events.find((e) => e.event === 'oi_update' && legs.has(e.data?.instrument_id) && e.data.open_interest > 0),
  );
  tap.ok(
    `the chain updates live: ${delta.data.strike} ${delta.data.option_type} at iv ${delta.data.greeks.iv}, ` +
      `open interest ${oi.data.open_interest} at ${oi.data.strike} ${oi.data.option_type}`,
  );
} catch (e) {
  status = 1;
  tap.fail(e);
  printProgramOutput(t?.run, 4000);
} finally {
  await t?.close();
  tap.end();
}
process.exit(status);
