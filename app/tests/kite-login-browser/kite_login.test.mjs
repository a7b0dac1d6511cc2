// Browser test of a first start with Zerodha, end to end, as a user goes through it: the program
// (browser mode, fresh application-data folders) with the fake Kite behind it, no saved profile;
// the onboarding page with the broker accounts editor, typing the Kite API key and secret and
// saving, the restart, the Kite login screen, the login on the fake's login page (which sends the
// browser back to the program's login callback on 127.0.0.1:3000), and the terminal.
//
// The program opens login pages in the user's browser only for the official Kite address or, as
// here, the configured login address on a loopback host (the fake's). The user's browser is a
// recorder named by BROWSER (xdg-open's setting): the test checks that the program handed it the
// fake's login address, and then opens that address in a second page as the browser would.
// Each state is saved as a screenshot when HALVEX_SCREENS names a folder.
//
// Usage: node kite_login.test.mjs [path/to/halvex-zurove]
//   (fake-kite is taken from the program's folder; CHROMIUM overrides /usr/bin/chromium)
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  browserRecorder,
  nthAddress,
  openTerminal,
  printProgramOutput,
  screenshots,
  steps,
  waitOrExplain as waitFor,
} from '../browser/harness.mjs';

const API_KEY = 'fake_kite_api_key';
const API_SECRET = 'fake_kite_api_secret';
const USER_ID = 'AB1234';
const CALLBACK = 'http://127.0.0.1:3000/api/auth/kite/callback';

const home = mkdtempSync(join(tmpdir(), 'halvex-kite-login-test-'));
const tap = steps();

const shoot = screenshots('w1');
const waitOrExplain = (page, locator, timeout, what) => waitFor(page, locator, timeout, what, shoot);

const consoleLines = [];
const started = Date.now();
let t;
let status = 0;
try {
  const recorder = browserRecorder(home);
  t = await openTerminal({
    broker: 'zerodha',
    signIn: false,
    home,
    name: 'kite-login',
    env: ({ rest }) => ({
      BROWSER: recorder.path,
      // Nothing listens for the ticker's WebSocket there: the feed stays down and never leaves the machine.
      HALVEX_KITE_TICKER_URL: rest.replace('http:', 'ws:'),
    }),
    onPage: (page) => page.on('console', (m) => consoleLines.push(m.text())),
  });
  const { page, context, run } = t;
  const kiteUrl = t.urls.rest;
  const first = t.address;
  tap.ok('the fake Kite and the program start; the program prints the address to open');

  // Onboarding: no profile yet, so the page offers the accounts editor with four brokers.
  await page.getByRole('heading', { level: 1, name: 'Halvex Zurove' }).waitFor();
  await page.getByText('Choose a broker and enter your API credentials to get started.').waitFor();
  const zerodha = page.getByRole('region', { name: 'Zerodha Kite', exact: true });
  for (const name of ['Zerodha Kite', 'Zirur Odi', 'Dhan', 'Fyers']) {
    const account = page.getByRole('region', { name, exact: true });
    await account.getByRole('heading', { level: 2, name, exact: true }).waitFor();
    assert.equal(await account.getByText('Credentials required').count(), 1, name);
    assert.equal(await account.getByRole('button', { name: 'Add credentials' }).count(), 1, name);
  }
  await shoot(page, '1-onboarding');
  tap.ok('a first start shows onboarding with the four broker accounts, each needing credentials');

  // The Zerodha form: typed as a user types, the secret masked and kept from autofill.
  await zerodha.getByRole('button', { name: 'Add credentials' }).click();
  await zerodha.getByText(CALLBACK).waitFor();
  const key = zerodha.getByLabel('Kite API key');
  const secret = zerodha.getByLabel('Kite API secret');
  assert.equal(await secret.getAttribute('type'), 'password');
  assert.equal(await secret.getAttribute('autocomplete'), 'new-password');
  assert.equal(await key.getAttribute('autocomplete'), 'off');
  await key.pressSequentially(API_KEY);
  await secret.pressSequentially(API_SECRET);
  assert.equal(await key.inputValue(), API_KEY);
  assert.equal(await secret.inputValue(), API_SECRET);
  await shoot(page, '2-editor-filled');
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert.ok(!stored.includes(API_SECRET), 'the typed secret is not in web storage');
  tap.ok('the Zerodha form names the redirect URL, takes the key and the masked secret');

  // Saving the first broker restarts the program; the page comes back by itself at the same address.
  const loginReply = page.waitForResponse(
    (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/auth/kite/login',
    { timeout: 30000 },
  );
  loginReply.catch(() => {}); // awaited below; a timeout there is the failure to report
  await zerodha.getByRole('button', { name: 'Save and connect' }).click();
  await page.getByText('Applying broker changes…').waitFor();
  await shoot(page, '3-saving');
  assert.equal(await nthAddress(run, 2, 20000), first);
  tap.ok('"Save and connect" restarts the program at the same address');

  // Kite is not logged in yet: the login screen, which at once asks the local API for the login
  // address and has the program open it in the user's browser: the configured login host is the
  // fake's, on loopback, so the program opens it (no other unofficial address would be).
  const signIn = page.getByRole('heading', { level: 1, name: 'Sign in to Zerodha Kite' });
  await waitOrExplain(page, signIn, 15000, 'the Kite login screen');
  const reply = await loginReply;
  assert.equal(reply.status(), 200);
  const { login_url: loginUrl, state } = await reply.json();
  const login = new URL(loginUrl);
  assert.equal(login.origin + login.pathname, `${kiteUrl}/connect/login`);
  assert.equal(login.searchParams.get('api_key'), API_KEY);
  assert.ok(state, 'the login carries a state');
  assert.equal(login.searchParams.get('redirect_params'), `state=${state}`);
  await page
    .getByText('Complete the sign-in in your browser. This window continues by itself once Kite confirms the login.')
    .waitFor();
  const handed = async () => recorder.handed();
  const end = Date.now() + 15000;
  while (!(await handed()).includes(loginUrl) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(await handed(), [loginUrl], 'the program opened the fake login page in the browser');
  assert.equal(await page.getByText('Only the official Kite login URL can be opened').count(), 0);
  await page.getByRole('button', { name: 'Open Kite login again' }).waitFor();
  await shoot(page, '4-kite-login');
  tap.ok('the Kite login screen has the program open the fake\'s login page in the browser');

  // The login on Kite's side: its page sends the browser to the program's callback, which
  // confirms and takes the request token out of the address bar.
  const kitePage = await context.newPage();
  await kitePage.goto(loginUrl);
  await kitePage.getByRole('heading', { level: 1, name: 'Kite login complete' }).waitFor();
  await kitePage.getByText('You may close this tab.').waitFor();
  assert.equal(kitePage.url(), CALLBACK);
  await shoot(kitePage, '5-login-callback');
  tap.ok("the fake Kite's login page sends the browser to the callback, which confirms the login");

  // What the page polls: the local API's session is logged in now, as the fake's user.
  const info = await page.evaluate(() => window.__HALVEX__.invoke('broker_info'));
  const { port, token } = info.connection;
  const session = await (
    await fetch(`http://127.0.0.1:${port}/api/session`, { headers: { 'x-halvex-session': token } })
  ).json();
  assert.equal(session.logged_in, true);
  assert.equal(session.credentials_configured, true);
  assert.equal(session.user_id, USER_ID);
  tap.ok('the local API session is logged in as the fake Kite user');
  assert.ok(!consoleLines.some((l) => l.includes(API_SECRET)), 'the page never logs the secret');

  // The session gate notices the login and the start-up checks run; then the terminal (through
  // the instrument master page while there is no master yet).
  await page.bringToFront();
  await signIn.waitFor({ state: 'detached', timeout: 15000 });
  await shoot(page, '6-after-login');
  // The start-up gate asks the market status route, which answers; then the terminal (through the
  // instrument master page while the refresh that follows the login is still generating one).
  const marketStatus = await fetch(`http://127.0.0.1:${port}/api/market/status`, {
    headers: { 'x-halvex-session': token },
  });
  assert.equal(marketStatus.status, 200);
  const market = await marketStatus.json();
  assert.equal(market.success, true);
  assert.equal(market.logged_in, true);
  assert.equal(market.user_id, USER_ID);
  tap.ok('the market status route answers for the logged-in user');

  const terminal = page.getByRole('region', { name: 'Option Chain', exact: true });
  const master = page.getByRole('heading', { level: 1, name: 'Instrument master' });
  await waitOrExplain(page, terminal.or(master).first(), 30000, 'the terminal or the instrument master page');
  if (await master.isVisible()) {
    await shoot(page, '7-instrument-master');
    tap.ok('after the login, without an instrument master the master page shows');
  }
  await waitOrExplain(page, terminal, 30000, 'the terminal');
  const bar = page.getByRole('banner');
  await bar.getByText('Halvex Zurove', { exact: true }).waitFor();
  await bar.getByText('Zerodha Kite', { exact: true }).waitFor();
  await bar.getByRole('button', { name: 'Log out' }).waitFor();
  // The three panels host their screens: the chain's quantity field, the Trade tabs, the exits.
  await terminal.getByLabel('Quantity').waitFor();
  await page.getByRole('region', { name: 'Trade', exact: true }).getByRole('tab', { name: 'Rules' }).waitFor();
  await page.getByRole('region', { name: 'Management', exact: true }).getByRole('button', { name: 'Exit all' }).waitFor();
  await shoot(page, '8-terminal');
  tap.ok('the terminal shows its top bar (Zerodha Kite, log out) and its three panels with their screens');

  // The master stored by the refresh after the login is the fake's instrument list.
  const masterStatus = await (
    await fetch(`http://127.0.0.1:${port}/api/market/master/status`, { headers: { 'x-halvex-session': token } })
  ).json();
  assert.equal(masterStatus.exists, true);
  assert.equal(masterStatus.instrument_count, 99);
  assert.match(masterStatus.generation.sha256, /^[0-9a-f]{64}$/);
  tap.ok('the refresh after the login stored the fake Kite instrument list (99 rows, fingerprinted)');

  // A generation's outcome reaches the page over its market socket: the terminal reads the
  // master progress again when the master_generation event arrives.
  const progressRead = page.waitForRequest(
    (r) => r.method() === 'GET' && new URL(r.url()).pathname === '/api/market/master/progress',
    { timeout: 15000 },
  );
  progressRead.catch(() => {}); // awaited below; a timeout there is the failure to report
  const generated = await fetch(`http://127.0.0.1:${port}/api/market/master/generate`, {
    method: 'POST',
    headers: { 'x-halvex-session': token },
  });
  assert.equal(generated.status, 200);
  assert.deepEqual(await generated.json(), { count: 99, message: 'Kite master saved to SQLite', success: true });
  await progressRead;
  tap.ok('a master generation publishes master_generation, which reaches the terminal over the market socket');

  assert.ok(!consoleLines.some((l) => l.includes(API_SECRET)), 'the page never logs the secret');
  tap.ok(`the whole walk took ${Math.round((Date.now() - started) / 1000)} s`);
} catch (e) {
  status = 1;
  tap.fail(e);
  printProgramOutput(t?.run, Infinity);
} finally {
  await t?.close();
  tap.end();
}
process.exit(status);
