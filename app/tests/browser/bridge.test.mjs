// Browser test of the real program in browser mode: starts halvex-zurove --browser with fresh
// application-data folders, opens the address it prints in Debian's Chromium, and drives the
// shell bridge the way the front end does (a desktop command, events, a chart window).
//
// Usage: node bridge.test.mjs [path/to/halvex-zurove]
//   (default: build/default/app/halvex-zurove; CHROMIUM overrides /usr/bin/chromium)
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, nthAddress, startProgram, steps, stopProgram } from './harness.mjs';

const home = mkdtempSync(join(tmpdir(), 'halvex-browser-test-'));
const { ok, fail, end } = steps();

const run = startProgram(home);
let context;
let status = 0;
try {
  const address = await nthAddress(run, 1);
  ok('the program prints the address to open');

  context = await launchChromium(join(home, 'chromium'));
  const page = context.pages()[0] ?? (await context.newPage());
  const response = await page.goto(address);
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'] ?? '', /default-src 'self'/);
  await page.waitForFunction(() => window.__HALVEX__ !== undefined);
  assert.equal(await page.evaluate(() => window.__HALVEX__.label), 'main');
  // The token is kept out of the address bar once the bridge has it.
  assert.ok(!page.url().includes('hz_token'), page.url());
  ok('the page gets the bridge for the main window');

  // A first start: no broker is selected, so no back end runs and none has failed.
  const statusReply = await page.evaluate(() => window.__HALVEX__.invoke('backend_get_status'));
  assert.deepEqual(statusReply, { error: null });
  ok('backend_get_status through the bridge reports no back-end error');

  // The zoom commands: the stored value is clamped, read back, and applied to the main page.
  assert.equal(await page.evaluate(() => window.__HALVEX__.invoke('set_zoom_level', { level: 9 })), 5);
  assert.equal(await page.evaluate(() => window.__HALVEX__.invoke('get_zoom_level')), 5);
  await page.waitForFunction(() => document.documentElement.style.zoom === '5');
  assert.equal(await page.evaluate(() => window.__HALVEX__.invoke('set_zoom_level', { level: 1 })), 1);
  ok('set_zoom_level and get_zoom_level store, read back and apply the clamped zoom');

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
  fail(e);
} finally {
  if (context) await context.close().catch(() => {});
  const exit = await stopProgram(run);
  if (!exit) {
    console.error('not ok - the program did not exit on SIGTERM');
    status = 1;
  } else if (status === 0) {
    assert.equal(exit.code, 0);
    ok('the program exits cleanly when terminated');
  }
  rmSync(home, { recursive: true, force: true });
}
end();
process.exit(status);
