// Browser test of the broker accounts and the back end in the real program (browser mode):
// saves a Zerodha profile through the shell bridge the way the accounts editor does, follows the
// restart to the same address, and checks that the back end runs from the saved profile, that
// only the main window learns the local API's address, that the profile on disk is encrypted,
// and that the log commands list and read the day's file.
//
// Usage: node brokers.test.mjs [path/to/halvex-zurove]
//   (default: build/default/app/halvex-zurove; CHROMIUM overrides /usr/bin/chromium)
// playwright-core comes from the front end's npm project (frontend/node_modules).
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { invoke, nthAddress, openTerminal, printProgramOutput, steps, stopProgram } from '../browser/harness.mjs';

const home = mkdtempSync(join(tmpdir(), 'halvex-brokers-test-'));
const local = join(home, 'data', 'com.halvex.quennovar');
const SECRET = 'kite-secret-d2e9';

const tap = steps();
const ok = (name) => tap.ok(name);

let t;
let status = 0;
try {
  t = await openTerminal({ signIn: false, home, name: 'brokers' });
  const { page, context, run } = t;
  const first = t.address;
  ok('the program prints the address to open');
  context.setDefaultTimeout(60000); // generous: a loaded machine starts pages slowly
  await page.waitForFunction(() => window.__HALVEX__ !== undefined);

  const empty = await invoke(page, 'broker_info');
  assert.deepEqual(empty.ok.active, null);
  assert.deepEqual(empty.ok.connection, null);
  assert.deepEqual(empty.ok.profiles.map((p) => p.status), ['missing', 'missing', 'missing', 'missing']);
  ok('a first start has four missing profiles and no connection');

  const bad = await invoke(page, 'broker_save', {
    credentials: { broker: 'kotak', consumer_key: 't', mobile_number: '98765', ucc: 'U', totp_secret: 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP', mpin: '123456' },
  });
  assert.equal(bad.error, 'Enter your registered mobile number with country code, starting with +.');
  ok('invalid credentials are refused with the validation sentence');

  const saved = await invoke(page, 'broker_save', {
    credentials: { broker: 'zerodha', api_key: 'kitekey5b1', api_secret: SECRET },
  });
  assert.deepEqual(saved, { ok: true });
  ok('saving the first broker replies true (the program restarts)');

  const second = await nthAddress(run, 2, 30000);
  assert.equal(second, first);
  ok('the restarted program serves the same address');
  await page.waitForFunction(() => window.__HALVEX__ !== undefined && window.__HALVEX__.invoke);
  let info;
  for (let i = 0; i < 100; i++) {
    info = await invoke(page, 'broker_info').catch(() => ({}));
    if (info.ok) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(info.ok.active, 'zerodha');
  assert.equal(info.ok.profiles[0].status, 'saved');
  const { port, token } = info.ok.connection;
  assert.match(token, /^[0-9a-f]{64}$/);
  ok('broker_info gives the main window the local API port and token');

  const edit = await invoke(page, 'broker_edit_info', { broker: 'zerodha' });
  assert.deepEqual(edit.ok, { values: { api_key: 'kitekey5b1' }, saved_fields: ['api_key', 'api_secret'] });
  const blob = readFileSync(join(local, 'broker-profiles', 'zerodha.dpapi'));
  assert.ok(!blob.includes(SECRET) && !blob.includes('kitekey5b1'));
  assert.equal(readFileSync(join(local, 'broker-profiles', 'active-broker'), 'utf8'), 'zerodha');
  ok('the secret stays in the back end and the profile on disk is encrypted');

  const backend = await invoke(page, 'backend_get_status');
  if (backend.ok.error === null) {
    const noToken = await fetch(`http://127.0.0.1:${port}/api/capabilities`);
    assert.equal(noToken.status, 401);
    const withToken = await fetch(`http://127.0.0.1:${port}/api/capabilities`, { headers: { 'x-halvex-session': token } });
    assert.equal(withToken.status, 200);
    ok('the back end runs from the saved profile behind the session gate');
  } else {
    // Port 3000 (the Kite login callback) is taken on this machine: the run says so.
    assert.match(backend.ok.error, /^Kite login callback port 3000 is occupied/);
    ok('the back end reports its failure through backend_get_status');
  }

  const popupPromise = context.waitForEvent('page');
  await page.evaluate(() => window.__HALVEX__.createWindow('chart-1', { url: '/chart-window?instrumentId=1&ownerId=t' }));
  const popup = await popupPromise;
  await popup.waitForFunction(() => window.__HALVEX__ !== undefined);
  const chartInfo = await invoke(popup, 'broker_info');
  assert.equal(chartInfo.ok.active, 'zerodha');
  // The program's own chart windows reach the local API as the main window does.
  assert.deepEqual(chartInfo.ok.connection, { port, token });
  const chartSwitch = await invoke(popup, 'broker_select', { broker: 'kotak' });
  assert.equal(chartSwitch.error, 'Switch brokers from the main window.');
  ok('a chart window gets the connection but cannot switch brokers');

  const dates = await invoke(page, 'get_log_dates');
  assert.ok(dates.ok.length >= 1, JSON.stringify(dates));
  const lines = await invoke(page, 'get_logs_for_date', { date: dates.ok[0] });
  assert.ok(lines.ok.length >= 1);
  assert.ok(!lines.ok.some((l) => l.includes(SECRET)));
  const badDate = await invoke(page, 'get_logs_for_date', { date: '../../etc/passwd' });
  assert.equal(badDate.error, 'Invalid log date');
  const files = readdirSync(join(local, 'logs'));
  assert.ok(files.includes(`${dates.ok[0]}.log`));
  ok('the log commands list the days and read one day, without secrets');

  const kite = await invoke(page, 'open_kite_login', { url: 'https://evil.example/connect/login' });
  assert.equal(kite.error, 'Only the official Kite login URL can be opened');
  ok('open_kite_login refuses other addresses');
} catch (e) {
  status = 1;
  tap.fail(e);
  printProgramOutput(t?.run, 4000);
} finally {
  await t?.context?.close().catch(() => {});
  // The program must end on SIGTERM by itself.
  if (t?.run && !(await stopProgram(t.run))) status = 1;
  await t?.close();
  tap.end();
}
process.exit(status);
