// Browser test of live ticks, from the fake Kite ticker's binary frame to the page: the program
// (browser mode, fresh application-data folders) with fake-kite behind it, REST, login and ticker
// alike. The test saves the Kite credentials, logs in on the fake's login page, waits until the
// program's market socket has subscribed the master's index tokens at the fake ticker, makes the
// fake send one binary tick frame with a known price, and checks that the page's market socket
// delivers it as `market_data` in the shape the page's market store takes:
// {instrument_id, price, tick} with the tick's own token and price.
//
// No screen shows live prices yet, so the page's side is read where the store's handler reads it:
// the frames of the page's own market socket (playwright's WebSocket events), without any
// test-only hook in the page.
//
// Usage: node ticks.test.mjs [path/to/halvex-zurove]
//   (fake-kite is taken from the program's folder; CHROMIUM overrides /usr/bin/chromium)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { launchChromium, nthAddress, program, startProgram, steps, stopProgram } from '../browser/harness.mjs';

const home = mkdtempSync(join(tmpdir(), 'halvex-ticks-test-'));
const tap = steps();

// fake-kite prints its REST base URL, then its ticker URL, one line each.
function startFakeKite() {
  const child = spawn(join(dirname(program), 'fake-kite'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const urls = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^(http:\/\/127\.0\.0\.1:\d+)\n(ws:\/\/127\.0\.0\.1:\d+)\n/);
      if (m) resolve({ rest: m[1], ticker: m[2] });
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`fake-kite exited (${code}) before printing its addresses`)));
  });
  return { child, urls };
}

async function until(what, ms, probe) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what} within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

let kite;
let run;
process.on('exit', () => {
  run?.child.kill('SIGKILL');
  kite?.child.kill('SIGKILL');
});
let context;
let status = 0;
try {
  kite = startFakeKite();
  const { rest, ticker } = await kite.urls;
  run = startProgram(home, {
    HALVEX_KITE_API_URL: rest,
    HALVEX_KITE_LOGIN_URL: rest,
    HALVEX_KITE_TICKER_URL: ticker,
  });
  const first = await nthAddress(run, 1);
  context = await launchChromium(join(home, 'chromium'));
  context.setDefaultTimeout(20000);
  const page = context.pages()[0] ?? (await context.newPage());

  // Every market_data event the page's market socket receives, parsed.
  const marketData = [];
  page.on('websocket', (ws) => {
    ws.on('framereceived', ({ payload }) => {
      if (typeof payload !== 'string') return;
      let event;
      try {
        event = JSON.parse(payload);
      } catch {
        return;
      }
      if (event?.event === 'market_data') marketData.push(event.data);
    });
  });

  await page.goto(first);
  await page.getByText('Choose a broker and enter your API credentials to get started.').waitFor();
  const zerodha = page.getByRole('region', { name: 'Zerodha Kite', exact: true });
  await zerodha.getByRole('button', { name: 'Add credentials' }).click();
  await zerodha.getByLabel('Kite API key').fill('fake_kite_api_key');
  await zerodha.getByLabel('Kite API secret').fill('fake_kite_api_secret');
  const loginReply = page.waitForResponse(
    (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/auth/kite/login',
    { timeout: 30000 },
  );
  loginReply.catch(() => {});
  await zerodha.getByRole('button', { name: 'Save and connect' }).click();
  assert.equal(await nthAddress(run, 2, 20000), first);
  const { login_url: loginUrl } = await (await loginReply).json();
  const kitePage = await context.newPage();
  await kitePage.goto(loginUrl);
  await kitePage.getByRole('heading', { level: 1, name: 'Kite login complete' }).waitFor();
  await kitePage.close();
  await page.bringToFront();
  await page.getByRole('region', { name: 'Option Chain', exact: true }).waitFor({ timeout: 45000 });
  tap.ok('logged in through the fake Kite; the terminal shows');

  // The desired set holds every index row of the master, so the market socket subscribes them.
  const subs = await until('the program subscribed no token at the fake ticker', 30000, async () => {
    const s = await (await fetch(`${rest}/_fake/ticker/subscriptions`)).json();
    return Object.keys(s).length > 0 ? s : null;
  });
  const token = Number(Object.keys(subs)[0]);
  assert.ok(Number.isInteger(token) && token > 0);
  tap.ok(`the program's market socket subscribed ${Object.keys(subs).length} tokens at the fake ticker`);

  // Two ticks of different prices, each one binary frame from the fake ticker.
  for (const price of [24321.45, 24322.05]) {
    const sent = await (
      await fetch(`${rest}/_fake/ticker/ticks`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify([{ token, last_price: price }]),
      })
    ).json();
    assert.equal(sent.sessions, 1);
    const got = await until(`market_data for ${token} at ${price} did not reach the page`, 10000, async () =>
      marketData.find((d) => d?.instrument_id === token && d?.price === price),
    );
    assert.equal(typeof got.tick, 'object');
    assert.equal(got.tick.instrument_token, token);
    assert.equal(got.tick.last_price, price);
  }
  tap.ok('ticks from the fake ticker reach the page as market_data {instrument_id, price, tick}');
} catch (e) {
  status = 1;
  tap.fail(e);
  if (run) {
    const { out, err } = run.output();
    console.error(`program stdout:\n${out}\nprogram stderr:\n${err}`);
  }
} finally {
  await context?.close().catch(() => {});
  if (run) await stopProgram(run);
  if (kite && kite.child.exitCode === null && kite.child.signalCode === null) {
    const gone = new Promise((r) => kite.child.once('exit', r));
    kite.child.stdin.end();
    if (!(await Promise.race([gone.then(() => true), new Promise((r) => setTimeout(() => r(false), 3000))]))) {
      kite.child.kill('SIGKILL');
    }
  }
  rmSync(home, { recursive: true, force: true });
  tap.end();
}
process.exit(status);
