// Browser test of the desktop shell's periphery, as a user meets it: the zoom keys on the first
// page (kept across a reload), then, logged in to the fake Kite, the terminal's top bar: the log
// viewer with the day's lines and its filter, the trading settings dialog with its limits and
// search, and its Updates section against the fake update service (packages signed with the real
// minisign tool): the offered versions, a check, a refused package with the updater's text, and
// an installation that replaces a temporary install folder and restarts the program.
//
// Usage: node updates.test.mjs [path/to/halvex-zurove]
//   (fake-kite and fake-updates are taken from the program's folder; CHROMIUM overrides
//   /usr/bin/chromium)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { launchChromium, nthAddress, program, startProgram, steps, stopProgram } from '../browser/harness.mjs';

const API_KEY = 'fake_kite_api_key';
const API_SECRET = 'fake_kite_api_secret';
const home = mkdtempSync(join(tmpdir(), 'halvex-updates-test-'));
const installDir = join(home, 'installed', 'halvex-zurove');
const tap = steps();

// A fake of ours: a program that prints one line and ends when its stdin closes.
function startFake(name, args, pattern) {
  const child = spawn(join(dirname(program), name), args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(pattern);
      if (m) resolve(m[1]);
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`${name} exited (${code}) before printing its line`)));
  });
  return { child, line };
}

async function endFake(fake) {
  if (!fake || fake.child.exitCode !== null || fake.child.signalCode !== null) return;
  const gone = new Promise((r) => fake.child.once('exit', r));
  fake.child.stdin.end();
  if (!(await Promise.race([gone.then(() => true), new Promise((r) => setTimeout(() => r(false), 3000))]))) {
    fake.child.kill('SIGKILL');
  }
}

async function waitOrExplain(page, locator, timeout, what) {
  try {
    await locator.waitFor({ timeout });
  } catch {
    const shown = (await page.locator('body').innerText().catch(() => '')).replace(/\s+/g, ' ').trim();
    throw new Error(`${what} did not show within ${timeout} ms; the page shows: ${JSON.stringify(shown.slice(0, 400))}`);
  }
}

const zoomFile = join(home, 'config', 'com.halvex.quennovar', 'app_settings.json');
const storedZoom = () => (existsSync(zoomFile) ? JSON.parse(readFileSync(zoomFile, 'utf8')).zoom : null);
async function until(what, check, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} within ${ms} ms`);
}

let kite;
let updates;
let run;
process.on('exit', () => {
  run?.child.kill('SIGKILL');
  kite?.child.kill('SIGKILL');
  updates?.child.kill('SIGKILL');
});
let context;
let status = 0;
try {
  kite = startFake('fake-kite', [], /^(http:\/\/127\.0\.0\.1:\d+)\n/);
  updates = startFake('fake-updates', [program], /^(\{.*\})\n/);
  const kiteUrl = await kite.line;
  const service = JSON.parse(await updates.line);
  mkdirSync(installDir, { recursive: true });
  run = startProgram(home, {
    HALVEX_KITE_API_URL: kiteUrl,
    HALVEX_KITE_LOGIN_URL: kiteUrl,
    HALVEX_KITE_TICKER_URL: kiteUrl.replace('http:', 'ws:'),
    HALVEX_UPDATES_URL: service.url,
    HALVEX_UPDATES_PUBLIC_KEY: service.publicKey,
    HALVEX_UPDATES_INSTALL_DIR: installDir,
  });
  const first = await nthAddress(run, 1);
  context = await launchChromium(join(home, 'chromium'));
  context.setDefaultTimeout(20000);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(first);
  await page.getByText('Choose a broker and enter your API credentials to get started.').waitFor();
  tap.ok('the fakes and the program start; the first page shows');

  // Zoom keys: the mount step stores 1, each key press steps from the stored value.
  await until('the mount step stores the zoom', () => storedZoom() === 1);
  await page.keyboard.press('Control+Equal');
  await until('Ctrl+= stores 1.1', () => storedZoom() === 1.1);
  await page.keyboard.press('Control+Equal');
  await until('a second Ctrl+= stores 1.2000000000000002', () => storedZoom() === 1.2000000000000002);
  await page.keyboard.press('Control+Minus');
  await until('Ctrl+- steps back', () => Math.abs(storedZoom() - 1.1) < 1e-9);
  await page.reload();
  await page.getByText('Choose a broker and enter your API credentials to get started.').waitFor();
  assert.ok(Math.abs((await page.evaluate(() => window.__HALVEX__.invoke('get_zoom_level'))) - 1.1) < 1e-9);
  await page.keyboard.press('Control+0');
  await until('Ctrl+0 stores 1', () => storedZoom() === 1);
  tap.ok('Ctrl+= and Ctrl+- step the zoom by 0.1 and keep it across a reload; Ctrl+0 resets it');

  // Log in to the fake Kite: save the account (the program restarts), then the login page.
  const loginReply = page.waitForResponse(
    (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/auth/kite/login',
    { timeout: 40000 },
  );
  loginReply.catch(() => {});
  await page.evaluate(
    ([k, s]) => window.__HALVEX__.invoke('broker_save', { credentials: { broker: 'zerodha', api_key: k, api_secret: s } }),
    [API_KEY, API_SECRET],
  );
  assert.equal(await nthAddress(run, 2, 20000), first);
  const { login_url: loginUrl } = await (await loginReply).json();
  const kitePage = await context.newPage();
  await kitePage.goto(loginUrl);
  await kitePage.getByRole('heading', { level: 1, name: 'Kite login complete' }).waitFor();
  await kitePage.close();
  await page.bringToFront();
  const terminal = page.getByRole('region', { name: 'Option Chain', exact: true });
  await waitOrExplain(page, terminal, 60000, 'the terminal');
  tap.ok('logged in to the fake Kite, the terminal shows');

  // The start-up update check tells of the newer release (a toast and the day's history).
  // Only the update check's own notifications count here: the fake's master (no current option
  // expiry) makes the terminal post its own error beside them.
  const posted = () =>
    page.evaluate(() =>
      JSON.parse(localStorage.getItem('notifications_history') ?? '[]')
        .map((n) => `${n.type}: ${n.message}`)
        .filter((m) => m.includes('Version')),
    );
  await until('the start-up check posts its notification', async () => (await posted()).length > 0);
  assert.deepEqual(await posted(), ['info: Version 0.2.0 is available']);
  tap.ok('the start-up update check posts "Version 0.2.0 is available" once');

  // The log viewer: today's lines of the back end, filterable.
  const bar = page.getByRole('banner');
  await bar.getByRole('button', { name: 'Backend logs' }).click();
  const logs = page.getByRole('dialog', { name: 'Backend Logs (IST)' });
  await logs.waitFor();
  const lines = logs.getByRole('log', { name: 'Log lines' });
  await lines.locator('.log-row').first().waitFor();
  assert.ok((await lines.locator('.log-row').count()) > 0);
  assert.ok((await lines.locator('.log-level').count()) > 0, 'lines carry level badges');
  const today = await logs.getByLabel('Log date').inputValue();
  assert.match(today, /^\d{2}-\d{2}-\d{4}$/);
  await logs.getByPlaceholder('Search logs…').fill('no line says this');
  await logs.getByText('No logs match your search.').waitFor();
  await logs.getByPlaceholder('Search logs…').fill('info');
  await lines.locator('.log-row').first().waitFor();
  for (const row of await lines.locator('.log-row').all()) assert.match((await row.innerText()).toLowerCase(), /info/);
  await logs.getByRole('button', { name: 'Close logs' }).click();
  await logs.waitFor({ state: 'detached' });
  tap.ok("the log viewer lists today's lines with level badges and filters them");

  // The trading settings dialog: a freeze limit snapped to its lot, the ticks' limit, the search.
  await bar.getByRole('button', { name: 'Trading Settings' }).click();
  const dialog = page.getByRole('dialog', { name: 'Trading Settings' });
  await dialog.getByRole('heading', { name: 'Index Configuration' }).waitFor();
  const freeze = dialog.getByLabel('NIFTY Freeze Limit', { exact: true });
  await freeze.fill('1000');
  assert.equal(await freeze.getAttribute('title'), 'Must be multiple of lot size (65)');
  await freeze.press('Tab');
  assert.equal(await freeze.inputValue(), '975');
  assert.equal(await freeze.getAttribute('title'), null);
  await dialog.getByRole('button', { name: 'Risk & Protection' }).click();
  const ticks = dialog.getByLabel('Trigger Confirmation Ticks');
  await ticks.fill('30');
  assert.equal(await ticks.inputValue(), '20');
  await dialog.getByRole('switch', { name: 'Market Protection (convert market orders to limit)' }).check();
  const pct = dialog.getByLabel('Protection %', { exact: true });
  await pct.fill('3.27');
  await pct.press('Tab');
  assert.equal(await pct.inputValue(), '3.3');
  await dialog.getByText('BUY at LTP+3.3%, SELL at LTP-3.3%').waitFor();
  const search = dialog.getByPlaceholder('Search settings...');
  await search.fill('zzz');
  await dialog.getByText('No settings found').waitFor();
  await search.fill('downgrade');
  const nav = dialog.getByRole('navigation', { name: 'Settings sections' });
  assert.deepEqual(await nav.getByRole('group').evaluateAll((gs) => gs.map((g) => g.getAttribute('aria-label'))), ['Application']);
  tap.ok('the settings dialog snaps a freeze limit to 975, keeps ticks within 20, settles 3.27 % at 3.3, searches');

  // Updates: the offered releases, a check, a refused package, then an installation.
  await nav.getByRole('button', { name: 'Updates' }).click();
  const panel = dialog.getByRole('region', { name: 'Updates' });
  await panel.getByText('Installed version').waitFor();
  const versions = panel.getByRole('region', { name: 'Available versions' });
  await versions.getByRole('listitem', { name: 'Version 0.2.0' }).waitFor();
  assert.deepEqual(
    await versions.getByRole('listitem').evaluateAll((items) => items.map((i) => i.getAttribute('aria-label'))),
    ['Version 0.2.0', 'Version 0.1.0', 'Version 0.3.0-beta.1'],
  );
  await panel.getByText('Latest stable 0.2.0').waitFor();
  await versions.getByRole('listitem', { name: 'Version 0.3.0-beta.1' }).getByText('Beta', { exact: true }).waitFor();
  await panel.getByRole('button', { name: 'Check for updates' }).click();
  await panel.getByText('Version 0.2.0 is available.').waitFor();
  await panel.getByRole('status').getByText('Faster option chain.').waitFor();
  tap.ok('the Updates section lists the three offered releases and the check finds 0.2.0');

  await versions.getByRole('button', { name: 'Install version 0.3.0-beta.1' }).click();
  const confirm = page.getByRole('alertdialog', { name: 'Install version 0.3.0-beta.1' });
  await confirm.getByRole('button', { name: 'Install and restart' }).click();
  await panel.getByText('Downloading installer…').waitFor();
  await panel.getByRole('alert').getByText('The update signature does not match the downloaded package.').waitFor();
  assert.ok(!existsSync(join(installDir, 'halvex-zurove')), 'nothing was installed');
  tap.ok('a package whose signature was made over other bytes is refused with the updater\'s text');

  await versions.getByRole('button', { name: 'Install version 0.2.0' }).click();
  await page.getByRole('alertdialog', { name: 'Install version 0.2.0' }).getByRole('button', { name: 'Install and restart' }).click();
  assert.equal(await nthAddress(run, 3, 30000), first);
  assert.equal(readFileSync(join(installDir, 'VERSION'), 'utf8'), '0.2.0\n');
  const entry = readFileSync(join(home, 'data', 'applications', 'com.halvex.quennovar.desktop'), 'utf8');
  assert.match(entry, new RegExp(`^Exec="${join(installDir, 'halvex-zurove')}"$`, 'm'));
  await waitOrExplain(page, terminal, 60000, 'the terminal after the restart');
  tap.ok('installing 0.2.0 replaces the install folder, writes the desktop entry and restarts the program');
} catch (e) {
  status = 1;
  tap.fail(e);
  if (run) {
    const { out, err } = run.output();
    console.error(`program stdout:\n${out}\nprogram stderr:\n${err.slice(-4000)}`);
  }
} finally {
  await context?.close().catch(() => {});
  if (run) await stopProgram(run);
  await endFake(kite);
  await endFake(updates);
  rmSync(home, { recursive: true, force: true });
  tap.end();
}
process.exit(status);
