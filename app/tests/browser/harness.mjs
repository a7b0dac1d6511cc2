// What the browser tests share: the program under test started in browser mode with its own
// application-data folders, and Debian's Chromium driven by playwright-core (from the front end's
// npm project, frontend/node_modules). No browser is ever downloaded.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(fileURLToPath(new URL('.', import.meta.url)), '..', '..', '..');
const { chromium } = createRequire(join(root, 'frontend', 'package.json'))('playwright-core');

// The program: the first command-line argument, else the default build's.
export const program = resolve(process.argv[2] ?? join(root, 'build', 'default', 'app', 'halvex-zurove'));

// The address line the program prints in browser mode.
export const addressPattern = /http:\/\/127\.0\.0\.1:\d+\/\?hz_token=[0-9a-f]{64}&hz_label=main/g;

// Starts `halvex-zurove --browser` with the application-data folders under `home` and no display;
// `extraEnv` adds settings (such as the Kite endpoints of a fake). `output()` is everything printed
// so far; `exited` resolves with {code, signal}.
export function startProgram(home, extraEnv = {}) {
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    // The program opens a fake's loopback login page in the user's browser (xdg-open): under a
    // test that "browser" does nothing, unless the test names one of its own.
    BROWSER: '/bin/true',
    ...extraEnv,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(program, ['--browser'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  return { child, exited, output: () => ({ out, err }) };
}

// After a failure: the last of what the program printed (nothing when it was not started).
export function printProgramOutput(run, chars = 3000) {
  if (!run) return;
  const { out, err } = run.output();
  console.error(`program stdout:\n${out.slice(-chars)}\nprogram stderr:\n${err.slice(-chars)}`);
}

// Waits until the program has printed its `n`-th address (a restart prints another) and yields it.
export async function nthAddress(run, n, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const { out, err } = run.output();
    const all = out.match(addressPattern) ?? [];
    if (all.length >= n) return all[n - 1];
    if (run.child.exitCode !== null) throw new Error(`program exited (${run.child.exitCode}); stderr: ${err}`);
    await new Promise((r) => setTimeout(r, 25));
  }
  const { out, err } = run.output();
  throw new Error(`address ${n} not printed within ${ms} ms; stdout: ${out} stderr: ${err}`);
}

// Ends the program with SIGTERM (SIGKILL after 5 s); yields {code, signal}, or null when it had
// to be killed.
export async function stopProgram(run) {
  if (run.child.exitCode !== null || run.child.signalCode !== null) return run.exited;
  run.child.kill('SIGTERM');
  const end = await Promise.race([run.exited, new Promise((r) => setTimeout(() => r(null), 5000))]);
  if (!end) run.child.kill('SIGKILL');
  return end;
}

// Headless Chromium with a fresh profile in `profileDir`.
export function launchChromium(profileDir) {
  return chromium.launchPersistentContext(profileDir, {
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
}

// Prints one TAP line per passed step.
export function steps() {
  const done = [];
  return {
    ok(name) {
      done.push(name);
      console.log(`ok ${done.length} - ${name}`);
    },
    fail(e) {
      console.error(`not ok ${done.length + 1} - ${e?.stack ?? e}`);
    },
    end() {
      console.log(`1..${done.length}`);
    },
  };
}

// The fake Kite beside the program: a program of its own that prints its REST base URL, then its
// ticker URL, one line each, and ends when its stdin closes. `urls` resolves with {rest, ticker}.
// `args` are its options: ['--market'] makes it a small live market (a current NIFTY and BANKNIFTY
// option list, ticks streaming, orders filling, candles) instead of the broker's published samples.
export function startFakeKite(args = []) {
  return startFake('fake-kite', args, /^(http:\/\/127\.0\.0\.1:\d+)\n(ws:\/\/127\.0\.0\.1:\d+)\n/, (m) => ({ rest: m[1], ticker: m[2] }));
}

// A fake program beside the program under test, started with `args`; `urls` resolves with
// `read(match)` once its output matches `printed`.
function startFake(name, args, printed, read) {
  const child = spawn(join(dirname(program), name), args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const urls = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(printed);
      if (m) resolve(read(m));
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`${name} exited (${code}) before printing its addresses`)));
  });
  return { child, urls };
}

// Closes the fake's stdin and waits up to 3 s for it to end, then kills it.
export async function stopFakeKite(kite) {
  if (!kite || kite.child.exitCode !== null || kite.child.signalCode !== null) return;
  const gone = new Promise((r) => kite.child.once('exit', r));
  kite.child.stdin.end();
  if (!(await Promise.race([gone.then(() => true), new Promise((r) => setTimeout(() => r(false), 3000))]))) {
    kite.child.kill('SIGKILL');
  }
}

// The user's "default browser" for BROWSER (xdg-open's setting): a script in `folder` that writes
// down each address it is asked to open. Yields {path, handed() -> the addresses so far}.
export function browserRecorder(folder) {
  const opened = join(folder, 'opened-addresses.txt');
  const path = join(folder, 'record-browser');
  writeFileSync(path, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(path, 0o755);
  return { path, handed: () => (existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n') : []) };
}

// Saves screenshots named `<prefix>-<name>.png` in the folder HALVEX_SCREENS names (none without it).
export function screenshots(prefix) {
  const folder = process.env.HALVEX_SCREENS ?? '';
  return async (page, name) => {
    if (!folder) return;
    mkdirSync(folder, { recursive: true });
    await page.screenshot({ path: join(folder, `${prefix}-${name}.png`) });
  };
}

// Waits for `locator`; when it does not come, saves a screenshot with `shoot` and fails with what
// the page shows instead.
export async function waitOrExplain(page, locator, timeout, what, shoot = async () => {}) {
  try {
    await locator.waitFor({ timeout });
  } catch {
    await shoot(page, 'failure').catch(() => {});
    const shown = (await page.locator('body').innerText().catch(() => '')).replace(/\s+/g, ' ').trim();
    throw new Error(`${what} did not show within ${timeout} ms; the page shows: ${JSON.stringify(shown.slice(0, 400))}`);
  }
}

// From the onboarding page at `address`: saves a Zerodha account for the fake Kite (the program
// restarts at the same address) and logs in on the fake's login page, opened in a second page.
export async function logInToFakeKite(page, context, run, address) {
  const loginReply = page.waitForResponse(
    (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/auth/kite/login',
    { timeout: 40000 },
  );
  loginReply.catch(() => {}); // awaited below; a timeout there is the failure to report
  await page.evaluate(() =>
    window.__HALVEX__.invoke('broker_save', {
      credentials: { broker: 'zerodha', api_key: 'fake_kite_api_key', api_secret: 'fake_kite_api_secret' },
    }),
  );
  const again = await nthAddress(run, 2, 20000);
  if (again !== address) throw new Error(`the program restarted at ${again}, not ${address}`);
  // The login screen asks for the login address at once; when it does not, say what shows instead
  // (the login callback's port 3000 is one per machine, so another program may hold it).
  const reply = await loginReply.catch(async (e) => {
    const shown = (await page.locator('body').innerText().catch(() => '')).replace(/\s+/g, ' ').trim();
    throw new Error(`${e.message}; the page shows: ${JSON.stringify(shown.slice(0, 400))}`);
  });
  const { login_url: loginUrl } = await reply.json();
  const kitePage = await context.newPage();
  await kitePage.goto(loginUrl);
  await kitePage.getByRole('heading', { level: 1, name: 'Kite login complete' }).waitFor();
  await kitePage.close();
  await page.bringToFront();
}

// For context.addInitScript: runs in every page before its scripts and keeps each WebSocket the
// page opens, with the time it opened, so a test can drop a stream as a network fault would.
export function recordSockets() {
  const Native = window.WebSocket;
  const sockets = [];
  window.__testSockets = sockets;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      const entry = { socket: this, openedAt: 0 };
      sockets.push(entry);
      this.addEventListener('open', () => (entry.openedAt = Date.now()));
    }
  };
}

// Closes the page's one open trading socket (the page must run `recordSockets`); yields a
// function that waits up to 15 s for the client's own reconnection and yields the time (the
// page's Date.now()) the new socket opened.
export async function dropTradingSocket(page) {
  const before = await page.evaluate(() => {
    const open = window.__testSockets.filter(
      (e) => new URL(e.socket.url).pathname === '/ws/trading' && e.socket.readyState === 1,
    );
    for (const e of open) e.socket.close();
    return { closed: open.length, count: window.__testSockets.length };
  });
  if (before.closed !== 1) throw new Error(`expected one open trading socket, found ${before.closed}`);
  return async () => {
    const end = Date.now() + 15000;
    while (Date.now() < end) {
      const at = await page.evaluate(
        ([n]) =>
          window.__testSockets
            .slice(n)
            .find((e) => new URL(e.socket.url).pathname === '/ws/trading' && e.openedAt > 0)?.openedAt ?? 0,
        [before.count],
      );
      if (at > 0) return at;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('the trading socket did not reconnect within 15 s');
  };
}

// fake-kotak beside the program: prints its base URL on its first line and ends when its stdin
// closes. `urls` resolves with {rest}.
export function startFakeKotak(args = []) {
  return startFake('fake-kotak', args, /^(http:\/\/127\.0\.0\.1:\d+)\n/, (m) => ({ rest: m[1] }));
}

// fake-dhan beside the program: prints its base URL on its first line, then the `export
// HALVEX_DHAN_...=...` lines that point the program at it and its account line, and ends when its
// stdin closes. `urls` resolves with {rest, env} (env: every exported variable).
export function startFakeDhan(args = []) {
  return startFake('fake-dhan', args, /^(http:\/\/127\.0\.0\.1:\d+)\n[\s\S]*# Sign in with[^\n]*\n/, (m) => ({
    rest: m[1],
    env: Object.fromEntries([...m[0].matchAll(/^export (HALVEX_DHAN_[A-Z_]+)=(\S+)$/gm)].map((e) => [e[1], e[2]])),
  }));
}

// fake-fyers beside the program, as fake-dhan: its base URL, its `export HALVEX_FYERS_...=...`
// lines and its account line; `args` may register another redirect URI (`--redirect-uri URI`).
// `urls` resolves with {rest, env}.
export function startFakeFyers(args = []) {
  return startFake('fake-fyers', args, /^(http:\/\/127\.0\.0\.1:\d+)\n[\s\S]*# Sign in with[^\n]*\n/, (m) => ({
    rest: m[1],
    env: Object.fromEntries([...m[0].matchAll(/^export (HALVEX_FYERS_[A-Z_]+)=(\S+)$/gm)].map((e) => [e[1], e[2]])),
  }));
}

// The fake Fyers' default account (testing/fakes/fyers/fake_fyers_main.cpp); its redirect URI is
// the program's own callback listener.
export const FYERS_ACCOUNT = {
  broker: 'fyers',
  app_id: 'XC4EOD1ZB6-100',
  app_secret: 'test-app-secret',
  client_id: 'XY01234',
  redirect_uri: 'http://127.0.0.1:3000/api/auth/fyers/callback',
};

// The fake Dhan's default account (testing/fakes/dhan/fake_dhan.h).
export const DHAN_ACCOUNT = {
  broker: 'dhan',
  client_id: '1000000001',
  pin: '123456',
  totp_secret: 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ',
};

// The fake Kotak's default account (testing/fakes/kotak/fake_kotak.h).
export const KOTAK_ACCOUNT = {
  broker: 'kotak',
  consumer_key: 'ck-test-0001',
  mobile_number: '+919999900000',
  ucc: 'YX1AB',
  totp_secret: 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ',
  mpin: '123456',
};

// A desktop command from the page, as {ok: reply} or {error: text}.
export const invoke = (page, cmd, args) =>
  page.evaluate(
    ([c, a]) => window.__HALVEX__.invoke(c, a).then((v) => ({ ok: v }), (e) => ({ error: e.message })),
    [cmd, args],
  );

// Polls `probe` every 100 ms until it yields a value; fails after `ms` naming `what`, followed by
// what `explain()` adds (the page's text, the fake's status).
export async function until(what, ms, probe, explain = async () => '') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what} did not happen within ${ms} ms${await explain()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Whether a cell's text is a price as the terminal writes one ("1,234.50", "-3").
export const priced = (text) => /^-?[\d,]+(\.\d+)?$/.test((text ?? '').trim());

// The date in India (YYYY-MM-DD) at `now`, as the terminal writes "today".
export const indianDate = (now = Date.now()) => new Date(now + 19800 * 1000).toISOString().slice(0, 10);

// Each back end's endpoints pointed at its fake.
const FAKE_ENV = {
  zerodha: ({ rest, ticker }) => ({ HALVEX_KITE_API_URL: rest, HALVEX_KITE_LOGIN_URL: rest, HALVEX_KITE_TICKER_URL: ticker }),
  kotak: ({ rest }) => ({ HALVEX_KOTAK_LOGIN_URL: rest, HALVEX_KOTAK_API_URL: rest }),
  dhan: ({ env }) => env,
  fyers: ({ env }) => env,
};

// Each fake's program, and the account a profile is saved with (Zerodha signs in on its page).
const FAKES = { zerodha: startFakeKite, kotak: startFakeKotak, dhan: startFakeDhan, fyers: startFakeFyers };
const ACCOUNTS = { kotak: KOTAK_ACCOUNT, dhan: DHAN_ACCOUNT, fyers: FYERS_ACCOUNT };

// The one start-up of the browser tests: a fresh home folder, the fake of `broker` ('zerodha',
// 'kotak', 'dhan', 'fyers', or null for none) started with `fakeArgs`, the program in browser mode with the back
// end's endpoints pointed at the fake (`env`, an object or a function of the fake's urls, adds or
// overrides settings), Chromium with a fresh profile (`initScripts` added to every page, `onPage`
// called before the first navigation, to listen to the page's sockets say), the onboarding page,
// and, unless `signIn` is false, the sign-in: the broker's credentials (`account`, else the fake's
// default account) saved through the shell bridge, the restart at the same address followed, the Kite login completed on the fake's page,
// and `broker_info` naming the local API. Yields
//   {home, fake, urls, run, context, page, address, connection: {port, token} | null,
//    savedAt (Date.now() just before a profile save), api(path, init) -> Response,
//    apiJson(path, init) -> {status, body}, close()}
// and ends everything it started when it fails; `close()` ends them after the test. Whatever
// ends the process kills the program and the fake too. `home` may name the (empty) folder to use;
// it is removed at the end either way.
export async function openTerminal({ broker = null, fakeArgs = [], account = null, env = {}, signIn = true, initScripts = [], onPage, name = 'browser', home = mkdtempSync(join(tmpdir(), `halvex-${name}-test-`)) } = {}) {
  const t = { home, fake: null, urls: null, run: null, context: null, page: null, address: null, connection: null };
  const kill = () => {
    t.run?.child.kill('SIGKILL');
    t.fake?.child.kill('SIGKILL');
  };
  process.on('exit', kill);
  t.close = async () => {
    await t.context?.close().catch(() => {});
    if (t.run) await stopProgram(t.run);
    await stopFakeKite(t.fake);
    rmSync(home, { recursive: true, force: true });
  };
  t.api = (path, init = {}) =>
    fetch(`http://127.0.0.1:${t.connection.port}${path}`, {
      ...init,
      headers: { 'x-halvex-session': t.connection.token, ...(init.headers ?? {}) },
    });
  t.apiJson = async (path, init = {}) => {
    const r = await t.api(path, init);
    return { status: r.status, body: await r.json() };
  };
  try {
    if (broker) {
      t.fake = FAKES[broker](fakeArgs);
      t.urls = await t.fake.urls;
    }
    const extra = typeof env === 'function' ? env(t.urls) : env;
    t.run = startProgram(home, { ...(broker ? FAKE_ENV[broker](t.urls) : {}), ...extra });
    t.address = await nthAddress(t.run, 1);
    t.context = await launchChromium(join(home, 'chromium'));
    t.context.setDefaultTimeout(20000);
    for (const script of initScripts) await t.context.addInitScript(script);
    t.page = t.context.pages()[0] ?? (await t.context.newPage());
    await onPage?.(t.page, t.context);
    await t.page.goto(t.address);
    await t.page.getByText('Choose a broker and enter your API credentials to get started.').waitFor();
    if (signIn && broker) {
      if (broker === 'zerodha') await logInToFakeKite(t.page, t.context, t.run, t.address);
      else {
        t.savedAt = Date.now();
        const saved = await invoke(t.page, 'broker_save', { credentials: account ?? ACCOUNTS[broker] });
        if (saved.ok !== true) throw new Error(`saving the ${broker} account: ${JSON.stringify(saved)}`);
        const again = await nthAddress(t.run, 2, 20000);
        if (again !== t.address) throw new Error(`the program restarted at ${again}, not ${t.address}`);
      }
      const info = await until('broker_info naming the local API', 20000, async () => (await invoke(t.page, 'broker_info')).ok?.connection);
      t.connection = info;
    }
    return t;
  } catch (e) {
    printProgramOutput(t.run);
    await t.close();
    throw e;
  }
}
