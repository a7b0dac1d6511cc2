// Browser test of the terminal on Fyers, as a user goes through it: the program (browser mode,
// fresh application-data folders) with `fake-fyers` behind it as login page, REST and data base,
// symbol masters, market socket and order socket (the HALVEX_FYERS_... variables it prints). The
// test saves a Fyers profile through the shell bridge the way the accounts editor does, with a
// redirect URI on a free port that the fake registers, and follows the restart. Then:
//   - the Fyers login screen shows; its button has the program open the fake's login page in the
//     user's browser (a recorder named by BROWSER, xdg-open's setting: the program opens login
//     pages only at the official address or at the configured one on a loopback host); the test
//     opens that address in a second page as the browser would, and the fake's page sends it to
//     the program's login callback; the session gate's next poll replaces the screen;
//   - the terminal opens (through the instrument master page when there is no master yet) on the
//     NIFTY chain of the fake's nearest expiry, priced from the fake's market socket and moving,
//     with the NIFTY spot and a connected market feed in the top bar;
//   - a two-leg order from the chain's B buttons and the order ticket reaches the fake, which
//     fills it: both orders COMPLETE in the Orders tab, both legs in the Positions tab;
//   - the fake drops its market sessions: the market lamp shows it, is connected again within
//     10 s and the prices move again, without a reload;
//   - the fake drops its order socket and fills a resting limit order while it is down: within
//     10 s of the back end's reconnect the page shows the order COMPLETE and its position, the
//     INT lamp connected again only once the fill shows, and a new order is accepted, without a
//     reload;
//   - the fake loses the answer of a placement it took: the unknown-order banner shows the hold
//     for that slice, an order meanwhile is refused and reaches nothing, and refreshing,
//     reviewing and clearing lift it;
//   - logging out from the top bar brings the login screen back, and the account clean-up has
//     removed its session-storage entries.
// Each state is saved as a screenshot when HALVEX_SCREENS names a folder.
//
// Usage: node fyers.test.mjs [path/to/halvex-zurove]
//   (fake-fyers is taken from the program's folder; CHROMIUM overrides /usr/bin/chromium)
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  browserRecorder,
  FYERS_ACCOUNT,
  invoke,
  openTerminal,
  priced,
  printProgramOutput,
  screenshots,
  steps,
  until,
  waitOrExplain as waitFor,
} from '../browser/harness.mjs';

const tap = steps();
const shoot = screenshots('fyers');
const waitOrExplain = (page, locator, timeout, what) => waitFor(page, locator, timeout, what, shoot);

// What the account clean-up removes from session storage on every sign-in and sign-out.
const CLEANED = [
  'management-account-sl',
  'management-account-target',
  'management-row-sls',
  'management-row-targets',
  'management-row-trailing-configs',
  'tarsune-rules-form-data',
  'tarsune-straddle-engine',
];
const storeCleaned = (page) =>
  page.evaluate((keys) => {
    for (const k of keys) sessionStorage.setItem(k, '{"ACC":1}');
  }, CLEANED);
const cleanedLeft = (page) => page.evaluate((keys) => keys.filter((k) => sessionStorage.getItem(k) !== null), CLEANED);

// A free port below the kernel's ephemeral range (32768 and up), so that no outgoing connection
// of Chromium, the fake or the program takes it before the program listens on it.
async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const server = createServer();
    const free = await new Promise((r) => {
      server.once('error', () => r(false));
      server.listen(port, '127.0.0.1', () => r(true));
    });
    if (free) {
      await new Promise((r) => server.close(r));
      return port;
    }
  }
}

const home = mkdtempSync(join(tmpdir(), 'halvex-fyers-test-'));
let t;
let status = 0;
try {
  const callback = `http://127.0.0.1:${await freePort()}/api/auth/fyers/callback`;
  const recorder = browserRecorder(home);
  t = await openTerminal({
    broker: 'fyers',
    fakeArgs: ['--redirect-uri', callback],
    account: { ...FYERS_ACCOUNT, redirect_uri: callback },
    env: { BROWSER: recorder.path },
    home,
    name: 'fyers',
  });
  const { page, context } = t;
  const fake = t.urls.rest;
  const fakeStatus = async () => (await fetch(`${fake}/_fake/status`)).json();
  const api = t.apiJson;
  assert.equal((await invoke(page, 'broker_info')).ok.active, 'fyers');
  tap.ok(`a saved Fyers profile (redirect URI ${callback}) restarts the program with the Fyers back end`);

  // 1. Not signed in: the Fyers login screen.
  const screen = page.locator('.login-card').filter({ has: page.getByRole('heading', { level: 1, name: 'Fyers', exact: true }) });
  await waitOrExplain(page, screen, 30000, 'the Fyers login screen');
  const logo = screen.getByRole('img', { name: 'Fyers logo' });
  assert.equal(await logo.getAttribute('src'), '/brokers/fyers.svg');
  assert.ok(await logo.evaluate((img) => img.complete && img.naturalWidth > 0), 'the logo loads');
  await screen.getByText('Sign in to Fyers in your browser to continue.').waitFor();
  const button = screen.getByRole('button', { name: 'Log in to Fyers' });
  await button.waitFor();
  assert.equal(await page.getByText('Connecting to Fyers…').count(), 0);
  await shoot(page, '1-login-screen');
  tap.ok('the Fyers login screen shows its logo, "Sign in to Fyers in your browser to continue." and "Log in to Fyers"');

  // 2. The button: the program opens the fake's login page in the user's browser.
  await storeCleaned(page);
  const loginReply = page.waitForResponse(
    (r) => r.request().method() === 'GET' && new URL(r.url()).pathname === '/api/auth/fyers/login',
    { timeout: 15000 },
  );
  loginReply.catch(() => {}); // awaited below; a timeout there is the failure to report
  await button.click();
  const reply = await loginReply;
  assert.equal(reply.status(), 200);
  const { success, login_url: loginUrl } = await reply.json();
  assert.equal(success, true);
  const login = new URL(loginUrl);
  assert.equal(login.origin + login.pathname, `${fake}/api/v3/generate-authcode`);
  assert.equal(login.searchParams.get('client_id'), FYERS_ACCOUNT.app_id);
  assert.equal(login.searchParams.get('redirect_uri'), callback);
  const { handed } = recorder;
  await until('the program handing the login page to the browser', 15000, async () => handed().includes(loginUrl), async () => {
    const shown = (await page.locator('body').innerText().catch(() => '')).replace(/\s+/g, ' ').trim();
    return `; the browser was handed ${JSON.stringify(handed())}; the page shows: ${JSON.stringify(shown.slice(0, 400))}`;
  });
  assert.deepEqual(handed(), [loginUrl]);
  await screen.getByRole('button', { name: 'Log in to Fyers' }).waitFor();
  assert.equal(await page.getByRole('alert').count(), 0, 'no refusal is shown');
  assert.deepEqual(await cleanedLeft(page), [], 'the sign-in ran the account clean-up');
  await shoot(page, '2-login-opened');
  tap.ok("pressing it has the program open the fake's login page in the browser, after the account clean-up");

  // The browser on Fyers' side: the login page signs in at once and sends the browser to the
  // program's callback listener, which completes the sign-in.
  const before = await fakeStatus();
  const fyersPage = await context.newPage();
  await fyersPage.goto(loginUrl);
  await fyersPage.getByText('Fyers connected. You may return to Halvex Zurove.').waitFor({ timeout: 15000 });
  const landed = new URL(fyersPage.url());
  assert.equal(landed.origin + landed.pathname, callback);
  await shoot(fyersPage, '3-login-callback');
  await fyersPage.close();
  const after = await fakeStatus();
  assert.equal(after.logins, before.logins + 1, JSON.stringify(after));
  tap.ok("the fake's login page sends the browser to the callback listener, which confirms the sign-in");

  // 3. The gate's next poll replaces the login screen.
  const signedInAt = Date.now();
  await page.bringToFront();
  await until('the login screen to go', 15000, async () => (await screen.count()) === 0, async () => {
    const shown = (await page.locator('body').innerText().catch(() => '')).replace(/\s+/g, ' ').trim();
    return `; the page shows: ${JSON.stringify(shown.slice(0, 400))}; the session: ${JSON.stringify((await api('/api/auth/fyers/status')).body)}`;
  });
  const session = (await api('/api/auth/fyers/status')).body;
  assert.equal(session.logged_in, true, JSON.stringify(session));
  tap.ok(`the session gate replaces the login screen ${Date.now() - signedInAt} ms after the callback`);

  // The start-up gate: the terminal, or first the instrument master page, whose dialog a user
  // answers with "Generate".
  const chainPanel = page.getByRole('region', { name: 'Option Chain', exact: true });
  // (the page's own heading is hidden from the accessibility tree while its dialog is open)
  const masterPage = page.locator('.master-card h1', { hasText: 'Instrument master' });
  await waitOrExplain(page, chainPanel.or(masterPage).first(), 60000, 'the terminal or the instrument master page');
  let path = 'straight to the terminal';
  if (await masterPage.isVisible()) {
    path = 'through the instrument master page';
    await shoot(page, '4-instrument-master');
    // The back end generates by itself after the sign-in: the page may go on before the press.
    const generate = page.getByRole('dialog', { name: 'Generate instrument master' }).getByRole('button', { name: 'Generate', exact: true });
    try {
      await generate.click({ timeout: 10000 });
      path += ', "Generate" pressed';
    } catch (e) {
      if (!(await chainPanel.isVisible())) throw e;
      path += ', which went on by itself once the back end had its master';
    }
  }
  await waitOrExplain(page, chainPanel, 90000, 'the terminal');
  tap.ok(`after the sign-in the start-up gate leads ${path}`);

  // The NIFTY chain of the nearest expiry, priced from the fake's market socket and moving.
  const explainPage = async () => {
    await shoot(page, 'failure').catch(() => {});
    const shown = (await page.locator('body').innerText().catch(() => '')).replace(/\s+/g, ' ').trim();
    return `; the page shows: ${JSON.stringify(shown.slice(0, 600))}; the fake saw ${JSON.stringify(await fakeStatus())}; the session: ${JSON.stringify((await api('/api/auth/fyers/status')).body)}`;
  };
  const nifty = chainPanel.getByRole('table', { name: 'Option chain NIFTY' });
  await waitOrExplain(page, nifty, 60000, 'the NIFTY chain');
  const rows = nifty.locator('tbody tr');
  // Priced at each option's value of the moving spot: calls cheapen and puts dearen up the strikes
  // (a price the fake does not derive from its market, 100.00 and up, fails this).
  const sides = async () =>
    Promise.all((await rows.all()).map(async (r) => (await r.locator('td.num').allInnerTexts()).slice(0, 2).map((x) => x.trim())));
  const optionValues = (list) =>
    list.every(([ce, pe]) => priced(ce) && priced(pe)) &&
    list.map(([ce, pe]) => [Number(ce.replace(/,/g, '')), Number(pe.replace(/,/g, ''))]).every(([ce, pe], i, v) => i === 0 || (ce < v[i - 1][0] && pe > v[i - 1][1]));
  const chainShownAt = Date.now();
  await until(
    'the NIFTY chain priced from the market socket',
    90000,
    async () => {
      const list = await sides();
      return list.length > 1 && optionValues(list);
    },
    async () => {
      const strikesShown = (await nifty.getByRole('rowheader').allInnerTexts()).map((x) => x.trim());
      const subscribed = (await api('/api/market/subscriptions')).body;
      return `; calls / puts by strike ${JSON.stringify((await sides()).map((p, i) => `${strikesShown[i]}: ${p.join(' / ')}`))}; subscriptions ${JSON.stringify(subscribed)}${await explainPage()}`;
    },
  );
  const pricedAfter = Date.now() - chainShownAt;
  const prices = async () => (await nifty.locator('tbody td.num').allInnerTexts()).join('|');
  const firstPrices = await prices();
  await until('a NIFTY chain price moving with the feed', 15000, async () => (await prices()) !== firstPrices, explainPage);
  const expiries = (await api('/api/market/master/expiries?underlying=NIFTY')).body.expiries;
  const view = (await api('/api/market/option-chain')).body;
  assert.equal(view.selection?.underlying, 'NIFTY', JSON.stringify(view.selection));
  assert.equal(view.selection?.expiry, expiries[0], JSON.stringify(view.selection));
  const strikes = (await nifty.getByRole('rowheader').allInnerTexts()).map((s) => Number(s.replace(/\(ATM\)|,/g, '')));
  assert.ok(strikes.every((s, i) => i === 0 || s > strikes[i - 1]), `NIFTY strikes rising: ${strikes}`);
  await shoot(page, '5-terminal');
  tap.ok(
    `the terminal shows the NIFTY chain of the nearest expiry ${expiries[0]} (${strikes[0]} to ${strikes.at(-1)}), priced at the options' values from the fake's market socket (${pricedAfter} ms after the chain showed) and moving`,
  );

  // The top bar: the NIFTY spot and the market feed's lamp lit.
  const spot = page.locator('.spot').filter({ has: page.locator('.spot-label', { hasText: /^NIFTY$/ }) });
  const spotText = await until('the NIFTY spot in the top bar', 20000, async () => {
    const text = (await spot.locator('.spot-price').innerText()).trim();
    return priced(text) ? text : undefined;
  }, explainPage);
  const spotValue = Number(spotText.replace(/,/g, ''));
  assert.ok(spotValue > 15000 && spotValue < 35000, `NIFTY spot ${spotText}`);
  const lamp = page.getByLabel(/^Market - /);
  await until('the market lamp connected', 10000, async () => (await lamp.getAttribute('data-state')) === 'connected', explainPage);
  const bar = page.getByRole('banner');
  await bar.getByText('Fyers', { exact: true }).waitFor();
  tap.ok(`the top bar shows Fyers, the NIFTY spot ${spotText} and a connected market feed`);

  // 4. A two-leg order from the chain as a user places it: the ATM call's and put's B buttons put
  // two legs on the order ticket, whose "Place 2 orders" sends them as one batch. The fake gets two
  // Fyers bodies and fills them; the page shows both COMPLETE in Orders and both legs in Positions.
  const fakeOrders = async () => (await (await fetch(`${fake}/_fake/orders`)).json()).orders;
  const fakeBook = async () => (await (await fetch(`${fake}/_fake/order_book`)).json()).orderBook;
  const blocked = page.locator('.blocking-line');
  const intLamp = page.getByLabel(/^Interactive - /);
  const tradeTab = (name) => page.getByRole('tab', { name, exact: true });
  const ordersTable = page.getByRole('tabpanel', { name: 'Orders' }).getByRole('table', { name: 'Orders' });
  const positionsTable = page.getByRole('tabpanel', { name: 'Positions' }).getByRole('table', { name: 'Positions' });
  // A table's rows as the page shows them, each cell under its column's heading.
  const tableRows = async (table) => {
    if (!(await table.isVisible())) return [];
    const headings = (await table.locator('thead th').allInnerTexts()).map((h) => h.trim());
    return Promise.all(
      (await table.locator('tbody tr').all()).map(async (r) =>
        Object.fromEntries((await r.locator(':scope > td').allInnerTexts()).map((c, i) => [headings[i], c.trim()])),
      ),
    );
  };
  // Whether the orders table shows a BUY of `symbol` in `status` (all 75 filled when COMPLETE).
  const orderShown = async (symbol, status) =>
    (await tableRows(ordersTable)).some(
      (r) => r.Instrument === symbol && r.Side === 'BUY' && r.Status === status && (status !== 'COMPLETE' || r.Qty === '75/75'),
    );
  // Whether the positions table shows `symbol` once, with net quantity `qty`.
  const positionOf = async (symbol, qty) => {
    const rows = (await tableRows(positionsTable)).filter((r) => r.Instrument === symbol);
    return rows.length === 1 && rows[0]['Net qty'] === String(qty);
  };
  // What the page and the fake saw, for a failure of the order steps (reads only: no call here
  // reconciles the book the page is waiting for).
  const explainOrders = async () => {
    const rowsOf = async (table) => ((await table.isVisible()) ? (await tableRows(table)).map((r) => Object.values(r).filter(Boolean).join(' ')) : 'not shown');
    const book = (await fakeBook()).map((o) => `${o.id} ${o.symbol} side ${o.side} type ${o.type} qty ${o.qty} filled ${o.filledQty} status ${o.status}`);
    const lampNow = await intLamp.getAttribute('aria-label').catch(() => null);
    const health = (await api('/api/trading/health')).body;
    return (
      `; INT lamp ${JSON.stringify(lampNow)}; blocking ${JSON.stringify(await blocked.allInnerTexts())}; orders table ${JSON.stringify(await rowsOf(ordersTable))}` +
      `; positions table ${JSON.stringify(await rowsOf(positionsTable))}; the fake's book ${JSON.stringify(book)}; health ${JSON.stringify(health)}${await explainPage()}`
    );
  };
  const ordersAllowed = async () => (await blocked.count()) === 0 && (await intLamp.getAttribute('data-state')) === 'connected';
  await until('orders allowed (the INT lamp connected, no blocking line)', 30000, ordersAllowed, explainOrders);
  const atm = nifty.locator('tr[aria-current="true"]');
  const atmStrike = Number((await atm.getByRole('rowheader').innerText()).replace(/\(ATM\)|,/g, ''));
  const ticket = chainPanel.getByRole('region', { name: 'Order ticket' });
  // Every reconciliation closes the back end's gate while it runs (the order socket starts one
  // after each fill and on its own timer), so a placement that meets one is refused with this
  // text and nothing is sent; the page disables the chain's buttons and the ticket's Place button
  // for as long, so a click can also meet a disabled button and do nothing. Either way a trader
  // presses again: so does the test, once it sees that the press did nothing.
  const reconciling = 'Wait for Fyers feeds, data subscription and position/order reconciliation before trading.';
  const isOrder = (r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/trading/orders';
  let ordersRequested = 0;
  page.on('request', (r) => {
    if (isOrder(r)) ordersRequested++;
  });
  const pressUntil = async (button, what, done) => {
    for (let press = 1; ; press++) {
      await until(`${what}: the button enabled`, 30000, () => button.isEnabled(), explainOrders);
      await button.click();
      if (await until(what, 5000, done).then(() => true, () => false)) return;
      if (press === 5) throw new Error(`${what} did not happen after ${press} presses${await explainOrders()}`);
    }
  };
  const ticketLegs = async () => (await ticket.getByRole('listitem').allInnerTexts()).map((l) => l.replace(/\s*×\s*$/, '').replace(/\s+/g, ' ').trim());
  // Puts a leg on the ticket with the chain's B or S button of `strike` and `type`.
  const addLeg = async (side, strike, type) => {
    const leg = `${side.toUpperCase()} NIFTY ${strike} ${type} × 75`;
    const button = chainPanel.getByRole('button', { name: `${side} ${strike} ${type}`, exact: true });
    await pressUntil(button, `the ticket holding ${leg}`, async () => (await ticketLegs()).includes(leg));
  };
  // Presses the ticket's Place button until the page sends the batch; yields its reply.
  const sendTicket = async (button) => {
    const replied = page.waitForResponse((r) => isOrder(r.request()), { timeout: 60000 });
    replied.catch(() => {}); // awaited below
    const before = ordersRequested;
    await pressUntil(ticket.getByRole('button', { name: button, exact: true }), `the page sending "${button}"`, async () => ordersRequested > before);
    const response = await replied.catch(async (e) => {
      throw new Error(`${e.message}: no reply to the order request${await explainOrders()}`);
    });
    return { status: response.status(), body: await response.json() };
  };
  // Places what the ticket holds with its Place button; yields the batch reply, every leg
  // accepted, once the ticket shows its outcome.
  const placeTicket = async (button) => {
    for (let attempt = 1; ; attempt++) {
      const { status, body } = await sendTicket(button);
      if (status === 400 && body.error === reconciling && attempt < 10) {
        await new Promise((r) => setTimeout(r, 500));
        continue;
      }
      assert.equal(status, 200, JSON.stringify(body));
      assert.equal(body.data?.failed, 0, `every leg accepted: ${JSON.stringify(body)}`);
      await waitOrExplain(page, ticket.getByRole('status').filter({ hasText: body.message || 'accepted' }), 10000, `the ticket's outcome ${JSON.stringify(body)}`);
      await ticket.getByRole('button', { name: 'Close', exact: true }).click();
      return body;
    }
  };
  const sentBefore = (await fakeOrders()).length;
  await addLeg('Buy', atmStrike, 'CE');
  await addLeg('Buy', atmStrike, 'PE');
  assert.deepEqual(await ticketLegs(), [`BUY NIFTY ${atmStrike} CE × 75`, `BUY NIFTY ${atmStrike} PE × 75`]);
  await shoot(page, '6-order-ticket');
  const batch = await placeTicket('Place 2 orders');
  assert.equal(batch.data?.succeeded, 2, JSON.stringify(batch));
  const orderIds = batch.data.results.map((r) => r.order_id);
  assert.ok(orderIds.every((id) => typeof id === 'string' && id !== ''), JSON.stringify(batch));
  const sent = await until(
    "the fake receiving the two orders",
    10000,
    async () => {
      const list = await fakeOrders();
      return list.length >= sentBefore + 2 ? list.slice(sentBefore) : undefined;
    },
    explainOrders,
  );
  // The batch's legs go out together: the fake may take them in either order.
  const bodies = sent.map((o) => o.body).sort((a, b) => a.symbol.localeCompare(b.symbol));
  const legsApart = Math.abs(sent[1].arrived_ms - sent[0].arrived_ms);
  // Market buys of 75 (NRML is Fyers' MARGIN) of the ATM strike's NIFTY call and put.
  const legOf = (symbol) => (symbol.startsWith('NSE:NIFTY') ? symbol.slice(-`${atmStrike}CE`.length) : symbol);
  assert.deepEqual(
    bodies.map((b) => [legOf(b.symbol), b.side, b.qty, b.type, b.productType]),
    [
      [`${atmStrike}CE`, 1, 75, 2, 'MARGIN'],
      [`${atmStrike}PE`, 1, 75, 2, 'MARGIN'],
    ],
    JSON.stringify(bodies),
  );
  const legSymbols = bodies.map((b) => b.symbol);
  const booked = (await fakeBook()).map((o) => o.id);
  assert.ok(orderIds.every((id) => booked.includes(id)), `the page's order ids ${orderIds} in the fake's book ${booked}`);
  await tradeTab('Orders').click();
  for (const symbol of legSymbols) {
    await until(`the ${symbol} order COMPLETE in the orders table`, 15000, () => orderShown(symbol, 'COMPLETE'), explainOrders);
  }
  assert.equal((await fakeOrders()).length, sentBefore + 2, 'each leg was sent once');
  await shoot(page, '7-orders-complete');
  await tradeTab('Positions').click();
  for (const symbol of legSymbols) {
    await until(`the ${symbol} position of 75 in the positions table`, 15000, () => positionOf(symbol, 75), explainOrders);
  }
  await shoot(page, '8-positions');
  tap.ok(`a two-leg order from the chain's B buttons and the ticket (${legSymbols.join(', ')}) reaches the fake (${legsApart} ms apart), shows COMPLETE in Orders and as two positions of 75`);

  // 5. The fake drops every market session without a close frame: the lamp leaves "connected", and
  // without a reload or a click the feed comes back and the prices move again.
  await page.evaluate(() => (window.__fyersTestMark = 'no reload'));
  const lampLeft = page.waitForFunction(
    () => document.querySelector('[aria-label^="Market - "]')?.getAttribute('data-state') !== 'connected',
    null,
    { polling: 'raf', timeout: 10000 },
  );
  lampLeft.catch(() => {}); // awaited below
  const dropped = await (await fetch(`${fake}/_fake/market_socket/drop`, { method: 'POST' })).json();
  assert.ok(dropped.dropped >= 1, JSON.stringify(dropped));
  const droppedAt = Date.now();
  await lampLeft;
  const lampText = await lamp.getAttribute('aria-label');
  await shoot(page, '9-feed-lost');
  tap.ok(`the lamp shows the lost market feed ("${lampText}")`);
  await until('the market lamp connected again', 10000, async () => (await lamp.getAttribute('data-state')) === 'connected', explainPage);
  const backAfter = Date.now() - droppedAt;
  const afterDrop = await prices();
  await until('the chain prices moving again', Math.max(1000, 10000 - backAfter), async () => (await prices()) !== afterDrop, explainPage);
  assert.equal(await page.evaluate(() => window.__fyersTestMark), 'no reload');
  await shoot(page, '10-feed-back');
  tap.ok(`the market feed is connected again ${backAfter} ms after the drop and the prices move again (${Date.now() - droppedAt} ms), no reload`);

  // 6. An open limit order, then the fake drops the order socket and fills the order while it is
  // down, so the fill shows only in the fake's reports: within 10 s of the back end's reconnect the
  // page shows the order COMPLETE and its position, without a reload, and takes orders again. The
  // ticket places market orders only, so the resting order (a buy far below the market) is put in
  // the account as if from elsewhere; the order socket tells the page of it.
  const seededStrike = strikes.find((s) => s > atmStrike) ?? strikes.findLast((s) => s < atmStrike);
  const seededSymbol = legSymbols[0].replace(new RegExp(`${atmStrike}CE$`), `${seededStrike}CE`);
  assert.notEqual(seededSymbol, legSymbols[0]);
  const seeded = await (
    await fetch(`${fake}/_fake/seed_order`, {
      method: 'POST',
      body: JSON.stringify({ symbol: seededSymbol, qty: 75, side: 1, type: 1, productType: 'MARGIN', limitPrice: 0.05 }),
    })
  ).json();
  assert.ok(typeof seeded.id === 'string' && seeded.id !== '', JSON.stringify(seeded));
  await tradeTab('Orders').click();
  await until(`the resting ${seededSymbol} order OPEN in the orders table`, 15000, () => orderShown(seededSymbol, 'OPEN'), explainOrders);
  await shoot(page, '11-limit-open');
  // The INT lamp's changes from here on, as the page drew them, each with whether the orders
  // table showed the resting order COMPLETE at that moment: the page must not call the order feed
  // connected again on a book that has not seen the fill.
  await page.evaluate((symbol) => {
    const lamp = document.querySelector('[aria-label^="Interactive - "]');
    const seen = [];
    window.__intLamp = seen;
    const complete = () =>
      [...document.querySelectorAll('table[aria-label="Orders"] tbody tr')].some((r) => {
        const cells = [...r.querySelectorAll(':scope > td')].map((c) => c.innerText.trim());
        return cells[1] === symbol && cells[5] === 'COMPLETE';
      });
    new MutationObserver(() => seen.push({ label: lamp.getAttribute('aria-label'), complete: complete() })).observe(lamp, {
      attributeFilter: ['aria-label'],
    });
  }, seededSymbol);
  const sessionsBefore = (await fakeStatus()).order_socket_sessions;
  const gap = await (await fetch(`${fake}/_fake/order_socket/drop?fill_open=1`, { method: 'POST' })).json();
  assert.deepEqual(gap, { dropped: true, filled: 1 });
  const socketDroppedAt = Date.now();
  await until('the back end reconnecting the order socket', 20000, async () => (await fakeStatus()).order_socket_sessions > sessionsBefore, explainOrders);
  const reconnectedAt = Date.now();
  const within = (from) => Math.max(1000, 10000 - (Date.now() - from));
  // Orders are never allowed again before the fill shows (the fill is read before `allowed`
  // and shows for good once it does).
  let allowedEarly = false;
  await until(
    `the ${seededSymbol} order COMPLETE in the orders table after the reconnect`,
    within(reconnectedAt),
    async () => {
      const complete = await orderShown(seededSymbol, 'COMPLETE');
      allowedEarly ||= !complete && (await ordersAllowed());
      return complete;
    },
    explainOrders,
  );
  assert.equal(allowedEarly, false, 'orders were allowed while the orders table still showed the resting order open');
  const completeAfter = Date.now() - reconnectedAt;
  await shoot(page, '12-limit-filled');
  await tradeTab('Positions').click();
  await until(`the ${seededSymbol} position of 75 after the reconnect`, within(reconnectedAt), () => positionOf(seededSymbol, 75), explainOrders);
  for (const symbol of legSymbols) assert.ok(await positionOf(symbol, 75), `the ${symbol} position stays`);
  await until('orders allowed again after the reconnect', within(reconnectedAt), ordersAllowed, explainOrders);
  const openAfter = Date.now() - reconnectedAt;
  assert.ok(openAfter <= 10000, `orders were allowed ${openAfter} ms after the reconnect`);
  assert.equal(await page.evaluate(() => window.__fyersTestMark), 'no reload');
  const lampSeen = await page.evaluate(() => window.__intLamp);
  assert.ok(lampSeen.length >= 2 && lampSeen[0].label !== 'Interactive - Connected', `the INT lamp showed the lost order feed: ${JSON.stringify(lampSeen)}`);
  assert.deepEqual(
    lampSeen.filter((c) => c.label === 'Interactive - Connected').map((c) => c.complete),
    [true],
    `the INT lamp connected again once, with the fill shown: ${JSON.stringify(lampSeen)}`,
  );
  await shoot(page, '13-positions-after-gap');
  // A new order from the chain is taken: the filled call sold back.
  const sentBeforeExit = (await fakeOrders()).length;
  await addLeg('Sell', seededStrike, 'CE');
  const exit = await placeTicket('Place 1 order');
  assert.equal(exit.data?.succeeded, 1, JSON.stringify(exit));
  const exitSent = await until('the fake receiving the sell', 10000, async () => (await fakeOrders()).slice(sentBeforeExit).map((o) => o.body)[0], explainOrders);
  assert.deepEqual([exitSent.symbol, exitSent.side, exitSent.qty], [seededSymbol, -1, 75], JSON.stringify(exitSent));
  await until(`the ${seededSymbol} position closed`, 15000, () => positionOf(seededSymbol, 0), explainOrders);
  await shoot(page, '14-new-order-after-gap');
  tap.ok(
    `the order socket dropped with the resting ${seededSymbol} buy filled in the gap: reconnected ${reconnectedAt - socketDroppedAt} ms after the drop, the order COMPLETE ${completeAfter} ms and orders allowed ${openAfter} ms after the reconnect, its position shown, no reload (INT lamp ${JSON.stringify(lampSeen.map((c) => c.label))}); a sell from the chain is then accepted`,
  );

  // 8. The fake takes the next placement and loses its answer: the slice's outcome is unknown,
  // the banner shows the Fyers hold for that slice's correlation id, a new order is refused while
  // it shows and nothing of it reaches the fake; refreshing, reviewing and clearing lift it, and
  // the next order is taken.
  const armed = await (await fetch(`${fake}/_fake/next_order/lose_answer`, { method: 'POST', body: '{}' })).json();
  assert.equal(armed.armed, 'lose_answer', JSON.stringify(armed));
  const placeRefused = async (strike, type) => {
    await addLeg('Buy', strike, type);
    const { body } = await sendTicket('Place 1 order');
    await waitOrExplain(page, ticket.getByRole('alert'), 10000, `the ticket's refusal ${JSON.stringify(body)}`);
    await ticket.getByRole('button', { name: /^(Clear|Close)$/ }).click();
    return body;
  };
  const sentBeforeLost = (await fakeOrders()).length;
  const lost = await placeRefused(atmStrike, 'CE');
  const lostSlice = lost.data?.results?.[0];
  assert.equal(lostSlice?.state, 'unknown', JSON.stringify(lost));
  const taken = await until('the fake taking the placement whose answer it lost', 10000, async () => (await fakeOrders()).slice(sentBeforeLost).map((o) => o.body)[0], explainOrders);
  const correlation = taken.orderTag;
  assert.ok(typeof correlation === 'string' && lostSlice.error.includes(correlation), `the refusal names the slice's correlation id ${correlation}: ${lostSlice.error}`);
  const banner = page.getByRole('status').filter({ hasText: 'A Fyers order has an unknown result.' });
  await waitOrExplain(page, banner, 10000, 'the unknown-order banner for Fyers');
  assert.deepEqual((await api('/api/trading/health')).body.pending_unknown_ids, [correlation]);
  await shoot(page, '15-unknown-order-hold');
  const sentWhileHeld = (await fakeOrders()).length;
  // The lost order's fill starts a reconciliation, and while one runs the gate answers with its
  // own text first (nothing is sent either way): the order is tried again until the hold answers.
  let held = await placeRefused(atmStrike, 'PE');
  for (let i = 0; i < 10 && held.error === reconciling; i++) {
    await new Promise((r) => setTimeout(r, 500));
    held = await placeRefused(atmStrike, 'PE');
  }
  assert.equal(held.error, 'A Fyers order outcome is unknown. Reconcile the order book before sending more orders.', JSON.stringify(held));
  assert.equal((await fakeOrders()).length, sentWhileHeld, 'nothing reached the fake while the hold showed');
  assert.equal(await banner.count(), 1, 'the banner still shows');
  await banner.getByRole('button', { name: 'Refresh Fyers orders and positions', exact: true }).click();
  const clearHold = banner.getByRole('button', { name: 'I reviewed the broker orders; clear hold', exact: true });
  await waitOrExplain(page, clearHold, 10000, 'the clear button after the refresh');
  await shoot(page, '16-hold-reviewed');
  await clearHold.click();
  await until('the hold lifted', 10000, async () => (await banner.count()) === 0 && (await api('/api/trading/health')).body.pending_unknown === 0, explainOrders);
  const sentAfterHold = (await fakeOrders()).length;
  await addLeg('Buy', atmStrike, 'PE');
  const afterHold = await placeTicket('Place 1 order');
  assert.equal(afterHold.data?.succeeded, 1, JSON.stringify(afterHold));
  await until('the fake receiving the order after the hold', 10000, async () => (await fakeOrders()).length === sentAfterHold + 1, explainOrders);
  await shoot(page, '17-order-after-hold');
  tap.ok(
    `a placement whose answer the fake lost is "unknown" with its correlation id ${correlation}; the banner shows the hold, an order meanwhile is refused and reaches nothing, refresh and review clear it, and the next order is taken`,
  );

  // 9. Log out from the top bar: the login screen returns and the clean-up's entries are gone.
  await storeCleaned(page);
  await bar.getByRole('button', { name: 'Log out' }).click();
  await waitOrExplain(page, screen.getByRole('button', { name: 'Log in to Fyers' }), 15000, 'the Fyers login screen after logging out');
  assert.deepEqual(await cleanedLeft(page), [], 'the logout ran the account clean-up');
  assert.equal((await api('/api/auth/fyers/status')).body.logged_in, false);
  await shoot(page, '18-logged-out');
  tap.ok('logging out from the top bar brings the Fyers login screen back, and the clean-up removed its session entries');
} catch (e) {
  status = 1;
  tap.fail(e);
  printProgramOutput(t?.run, 6000);
} finally {
  await t?.close(); // closes the fake's stdin and waits for it to end
  tap.end();
}
process.exit(status);
