// Browser test of the real program in browser mode: starts halvex-zurove --browser with fresh
// application-data folders, opens the address it prints in Debian's Chromium, and drives the
// shell bridge the way the front end does (a desktop command, events, a chart window).
//
// Usage: node bridge.test.mjs [path/to/halvex-zurove]
//   (default: build/default/app/halvex-zurove; CHROMIUM overrides /usr/bin/chromium)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
const program = resolve(process.argv[2] ?? join(here, '..', '..', '..', 'build', 'default', 'app', 'halvex-zurove'));
const home = mkdtempSync(join(tmpdir(), 'halvex-browser-test-'));
const UNAVAILABLE = 'The broker back end is not available in this build yet.';

function startProgram() {
  const env = { ...process.env, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config') };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(program, ['--browser'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const address = new Promise((resolveAddress, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address within 15 s; stderr: ${err}`)), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/\?hz_token=[0-9a-f]{64}&hz_label=main/);
      if (m) {
        clearTimeout(timer);
        resolveAddress(m[0]);
      }
    });
    child.on('exit', (code) => reject(new Error(`program exited (${code}) before serving; stderr: ${err}`)));
  });
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  return { child, address, exited };
}

const steps = [];
function ok(name) {
  steps.push(name);
  console.log(`ok ${steps.length} - ${name}`);
}

const run = startProgram();
let context;
let status = 0;
try {
  const address = await run.address;
  ok('the program prints the address to open');

  context = await chromium.launchPersistentContext(join(home, 'chromium'), {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1600, height: 940 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const response = await page.goto(address);
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'] ?? '', /default-src 'self'/);
  await page.waitForFunction(() => window.__HALVEX__ !== undefined);
  assert.equal(await page.evaluate(() => window.__HALVEX__.label), 'main');
  // The token is kept out of the address bar once the bridge has it.
  assert.ok(!page.url().includes('hz_token'), page.url());
  ok('the page gets the bridge for the main window');

  const statusReply = await page.evaluate(() => window.__HALVEX__.invoke('backend_get_status'));
  assert.deepEqual(statusReply, { error: UNAVAILABLE });
  ok('backend_get_status through the bridge reports the stopped back end');

  const refused = await page.evaluate(() =>
    window.__HALVEX__.invoke('set_zoom_level', { level: 'big' }).then(
      () => 'resolved',
      (e) => e.message,
    ),
  );
  assert.equal(
    refused,
    'invalid args `level` for command `set_zoom_level`: invalid type: string "big", expected a number',
  );
  ok('a malformed argument is refused with the argument error');

  // A chart window: created through the bridge, it loads the chart route with its own label,
  // and events pass between the two windows.
  const popupPromise = context.waitForEvent('page');
  await page.evaluate(() =>
    window.__HALVEX__.listen('chart-trading-test', (payload) => {
      window.__heard = payload;
    }),
  );
  await page.evaluate(() =>
    window.__HALVEX__.createWindow('chart-1', { url: '/chart-window?instrumentId=256265&ownerId=test', width: 1200, height: 800 }),
  );
  const popup = await popupPromise;
  await popup.waitForURL(/\/chart-window\?instrumentId=256265&ownerId=test$/);
  await popup.waitForFunction(() => window.__HALVEX__ !== undefined);
  assert.equal(await popup.evaluate(() => window.__HALVEX__.label), 'chart-1');
  await popup.evaluate(() => window.__HALVEX__.emitTo('main', 'chart-trading-test', { type: 'hello', sender: 'chart-1' }));
  await page.waitForFunction(() => window.__heard !== undefined);
  assert.deepEqual(await page.evaluate(() => window.__heard), { type: 'hello', sender: 'chart-1' });
  ok('a chart window opens at its route and its events reach the main window');

  const outside = await page.evaluate(() =>
    window.__HALVEX__.createWindow('chart-2', { url: 'https://example.com/' }).then(
      () => 'resolved',
      (e) => e.message,
    ),
  );
  assert.equal(outside, 'only the chart window route may be opened in a window');
  ok('pages may not open other addresses in a window');
} catch (e) {
  status = 1;
  console.error(`not ok ${steps.length + 1} - ${e.stack ?? e}`);
} finally {
  if (context) await context.close().catch(() => {});
  run.child.kill('SIGTERM');
  const end = await Promise.race([run.exited, new Promise((r) => setTimeout(() => r(null), 5000))]);
  if (!end) {
    run.child.kill('SIGKILL');
    console.error('not ok - the program did not exit on SIGTERM');
    status = 1;
  } else if (status === 0) {
    assert.equal(end.code, 0);
    ok('the program exits cleanly when terminated');
  }
  rmSync(home, { recursive: true, force: true });
}
console.log(`1..${steps.length}`);
process.exit(status);
