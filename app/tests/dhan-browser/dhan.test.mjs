// Browser test of the terminal signed in to Dhan: the program (browser mode, fresh
// application-data folders) with `fake-dhan` behind it as login endpoint, REST base, scrip master
// and feeds (the HALVEX_DHAN_... variables it prints). The test saves a Dhan profile through the
// shell bridge the way the accounts editor does and follows the restart; the back end then signs
// in with PIN and TOTP on its own. It checks the sign-in and the start-up gate as the front end
// reads them (the session status, the catalog status), that the terminal opens on the NIFTY
// chain of the fake's nearest expiry with every call and put priced from the fake's binary market
// feed and moving, the top bar's NIFTY spot and its market lamp lit; that after the fake drops
// the market feed the lamp shows it and the prices move again within 10 s without a reload; and
// that choosing a chain prices it at once from Dhan's REST option chain.
//
// Then the unknown-order banner and its remedy as the trader meets them: the terminal's order
// sync lists the fake's order book; an order alert of the fake's order feed reaches the page's
// trading socket as a normalised "order"; a batch whose placement the fake drops without booking
// it (its lookup by correlation id failing) shows the banner, and the next batch is refused with
// the gate's unknown-outcome text; refresh, review and clear hide the banner and the next batch
// is accepted; a placement dropped after the fake booked it shows the banner again (the fake's
// order book answering late meanwhile), and this time a reconciliation finds it by its tag and
// the banner goes without a clear; after the fake's order feed is dropped (new sessions refused for 3 s) the page's order
// gate is open again within 10 s without a reload.
//
// The signed-in terminal is saved as a screenshot when HALVEX_SCREENS names a folder.
//
// Usage: node dhan.test.mjs [path/to/halvex-zurove]
//   (fake-dhan is taken from the program's folder; CHROMIUM overrides /usr/bin/chromium)
import assert from 'node:assert/strict';
import { DHAN_ACCOUNT, invoke, openTerminal, priced, printProgramOutput, screenshots, steps, until, waitOrExplain } from '../browser/harness.mjs';

const BANNER_TEXT =
  'A Dhan order has an unknown result. Review the refreshed order book and positions before clearing the hold or retrying. An order may already have reached the broker.';

// Every "order" event the page's trading socket receives, in window.__orders (the trading socket
// lives on the page's own thread).
function recordOrders() {
  const Native = window.WebSocket;
  window.__orders = [];
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      if (!String(args[0]).includes('/ws/trading')) return;
      this.addEventListener('message', (m) => {
        try {
          const e = JSON.parse(m.data);
          if (e.event === 'order') window.__orders.push(e.data);
        } catch {
          // not an event
        }
      });
    }
  };
}

const tap = steps();
const shoot = screenshots('dhan');

let t;
let status = 0;
try {
  t = await openTerminal({ broker: 'dhan', name: 'dhan', initScripts: [recordOrders] });
  const { page } = t;
  const fakeStatus = async () => (await fetch(`${t.urls.rest}/_fake/status`)).json();
  const fakePost = async (path, body) => (await fetch(`${t.urls.rest}${path}`, { method: 'POST', body: JSON.stringify(body ?? {}) })).json();
  const info = (await invoke(page, 'broker_info')).ok;
  assert.equal(info.active, 'dhan');
  tap.ok('a saved Dhan profile restarts the program with the Dhan back end');

  const api = t.apiJson;
  const last = { session: null, master: null };
  const session = await until(
    'the Dhan sign-in',
    60000,
    async () => {
      last.session = await api('/api/session');
      return last.session.body.logged_in === true ? last.session.body : undefined;
    },
    async () => `; last session reply ${JSON.stringify(last.session)}; the fake saw ${JSON.stringify(await fakeStatus())}`,
  );
  assert.equal(session.user_id, DHAN_ACCOUNT.client_id);
  assert.equal(session.credentials_configured, true);
  tap.ok(`the back end signs in to the fake Dhan with PIN and TOTP (client ${session.user_id})`);

  const master = await until(
    'the catalog at start-up',
    60000,
    async () => {
      last.master = await api('/api/market/master/status');
      return last.master.body.exists === true ? last.master.body : undefined;
    },
    async () => `; last master reply ${JSON.stringify(last.master)}`,
  );
  const seen = await fakeStatus();
  assert.ok(seen.scrip_master_downloads >= 1, JSON.stringify(seen));
  assert.equal(master.instrument_count, 1000, JSON.stringify(master));
  tap.ok(`the scrip master is downloaded from the fake and the start-up gate passes (${master.instrument_count} instruments)`);

  const expiries = (await api('/api/market/master/expiries?underlying=NIFTY')).body.expiries;
  assert.ok(expiries.length > 0, 'the fake lists NIFTY expiries');
  const chainPanel = page.getByRole('region', { name: 'Option Chain', exact: true });
  await waitOrExplain(page, chainPanel, 60000, 'the terminal', shoot);
  const chainOf = (index) => chainPanel.getByRole('table', { name: `Option chain ${index}` });
  // Every call and put the catalog lists for the shown strikes priced (a side the fake's master
  // does not list stays "--").
  const allPriced = async (table, index) => {
    const rows = table.locator('tbody tr');
    if ((await rows.count()) === 0) return false;
    const expiry = (await api('/api/market/option-chain')).body.selection?.expiry;
    const listed = (await api(`/api/market/option-chain/contracts?underlying=${index}&expiry=${expiry}`)).body.rows;
    const sides = new Map(listed.map((r) => [r.strike, r]));
    for (const row of await rows.all()) {
      const strike = Number((await row.getByRole('rowheader').innerText()).replace(/\(ATM\)|,/g, ''));
      const [ce, pe] = (await row.locator('td.num').allInnerTexts()).map((s) => s.trim());
      const contracts = sides.get(strike);
      if (!contracts) return false;
      if ((contracts.ce_id !== undefined && !priced(ce)) || (contracts.pe_id !== undefined && !priced(pe))) return false;
    }
    return true;
  };
  const explainPage = async () => {
    await shoot(page, 'failure').catch(() => {});
    const shown = (await page.locator('body').innerText().catch(() => '')).replace(/\s+/g, ' ').trim();
    return `; the page shows: ${JSON.stringify(shown.slice(0, 600))}; the back end's last error: ${JSON.stringify((await api('/api/session')).body.error)}`;
  };
  await waitOrExplain(page, chainOf('NIFTY'), 60000, 'the NIFTY chain', shoot);
  const nifty = chainOf('NIFTY');
  const prices = async () => (await nifty.locator('tbody td.num').allInnerTexts()).join('|');
  await until('the NIFTY chain priced from the market feed', 60000, () => allPriced(nifty, 'NIFTY'), explainPage);
  const firstPrices = await prices();
  await until('a NIFTY chain price moving with the feed', 15000, async () => (await prices()) !== firstPrices, explainPage);
  const movingAfter = Date.now() - t.savedAt;
  const view = (await api('/api/market/option-chain')).body;
  assert.equal(view.selection?.underlying, 'NIFTY', JSON.stringify(view.selection));
  assert.equal(view.selection?.expiry, expiries[0], JSON.stringify(view.selection));
  assert.deepEqual((await api('/api/market/subscriptions')).body.subscriptions, [{ expiry: expiries[0], underlying: 'NIFTY' }]);
  const strikes = (await nifty.getByRole('rowheader').allInnerTexts()).map((s) => Number(s.replace(/\(ATM\)|,/g, '')));
  assert.ok(strikes.length > 1 && strikes.every((s, i) => i === 0 || s - strikes[i - 1] === 50), `NIFTY strikes 50 apart: ${strikes}`);
  tap.ok(
    `the terminal opens on the NIFTY chain of the fake's nearest expiry ${expiries[0]} (${strikes[0]} to ${strikes.at(-1)}), every call and put priced from the fake's market feed and moving ${movingAfter} ms after the profile was saved`,
  );

  // The top bar: the NIFTY spot from the feed's index packets, the market feed's lamp lit.
  const spot = page.locator('.spot').filter({ has: page.locator('.spot-label', { hasText: /^NIFTY$/ }) });
  const spotText = await until('the NIFTY spot in the top bar', 20000, async () => {
    const text = (await spot.locator('.spot-price').innerText()).trim();
    return priced(text) ? text : undefined;
  });
  const spotValue = Number(spotText.replace(/,/g, ''));
  assert.ok(spotValue > 20000 && spotValue < 25000, `NIFTY spot ${spotText}`);
  const lamp = page.getByLabel(/^Market - /);
  assert.equal(await lamp.getAttribute('data-state'), 'connected');
  tap.ok(`the top bar shows the NIFTY spot ${spotText} and a connected market feed`);

  // The fake drops every market-feed session without a close frame: the lamp leaves "connected",
  // and without a reload or a click the feed comes back and the prices move again.
  const lampLeft = page.waitForFunction(
    () => document.querySelector('[aria-label^="Market - "]')?.getAttribute('data-state') !== 'connected',
    null,
    { polling: 'raf', timeout: 10000 },
  );
  const dropped = await (await fetch(`${t.urls.rest}/_fake/market_feed/drop`, { method: 'POST' })).json();
  assert.deepEqual(dropped, { dropped: true });
  const droppedAt = Date.now();
  await lampLeft;
  const lampText = await lamp.getAttribute('aria-label');
  tap.ok(`the lamp shows the lost market feed ("${lampText}")`);
  await until('the market lamp connected again', 10000, async () => (await lamp.getAttribute('data-state')) === 'connected', explainPage);
  const afterDrop = await prices();
  await until('the chain prices moving again', Math.max(1000, 10000 - (Date.now() - droppedAt)), async () => (await prices()) !== afterDrop, explainPage);
  tap.ok(`the market feed comes back by itself and the prices move again ${Date.now() - droppedAt} ms after the drop`);

  // Choosing a chain shows its prices at once, from Dhan's REST option chain: BANKNIFTY, then
  // NIFTY again (the second waits for the option chain's 3 s slot).
  const restBefore = (await fakeStatus()).rest_requests;
  const errorBefore = (await api('/api/session')).body.error;
  const index = page.getByLabel('Index');
  await index.selectOption('BANKNIFTY');
  await until('the BANKNIFTY chain priced', 20000, () => allPriced(chainOf('BANKNIFTY'), 'BANKNIFTY'), explainPage);
  await index.selectOption('NIFTY');
  await until('the NIFTY chain priced', 20000, () => allPriced(chainOf('NIFTY'), 'NIFTY'), explainPage);
  const restAfter = (await fakeStatus()).rest_requests;
  assert.ok(restAfter >= restBefore + 2, `the fake answered REST calls ${restBefore} -> ${restAfter}`);
  assert.equal((await api('/api/session')).body.error, errorBefore, 'no seed failed');
  tap.ok('choosing BANKNIFTY and then NIFTY prices each chain at once, seeded from the fake\'s REST option chain');

  await shoot(page, 'signed-in');

  // The order book the terminal syncs through the front door holds the fake's published order.
  await page.getByRole('tab', { name: 'Orders' }).click();
  await until('the fake\'s order in the Orders tab', 15000, async () => (await page.getByText('112111182198').count()) > 0, explainPage);
  tap.ok('the terminal\'s order sync lists the fake\'s order book (order 112111182198)');

  // An order alert of the fake's order feed reaches the page's trading socket, normalised.
  const seededOrder = await fakePost('/_fake/orders', { quantity: 75, price: 90, transactionType: 'BUY', exchangeSegment: 'NSE_FNO', productType: 'MARGIN', orderType: 'LIMIT' });
  await page.evaluate(() => (window.__orders = []));
  await fakePost('/_fake/order_feed/alert', { order_id: seededOrder.order_id });
  await until('the alert on the page\'s trading socket', 10000, async () => (await page.evaluate(() => window.__orders)).some((o) => o.order_id === seededOrder.order_id));
  tap.ok(`the fake's order alert reaches the page's trading socket as a normalised "order" (${seededOrder.order_id})`);

  const contracts = (await api(`/api/market/option-chain/contracts?underlying=NIFTY&expiry=${expiries[0]}`)).body.rows;
  // The contracts list security ids; an NSE_FNO contract's instrument token is 2 << 28 plus its id.
  const callToken = (2 << 28) + contracts.find((r) => r.ce_id !== undefined).ce_id;
  const batch = () =>
    api('/api/trading/orders', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ orders: [{ instrument_token: callToken, exchange: 'NFO', product: 'NRML', transaction_type: 'BUY', order_type: 'LIMIT', price: 100, quantity: 75, validity: 'DAY', exit_position: false }] }),
    });
  const banner = page.getByRole('status').filter({ hasText: BANNER_TEXT });
  const gateText = 'A Dhan order outcome is unknown. Reconcile the order book before sending more orders.';

  // Lost and never booked: the banner, and the gate shut.
  await fakePost('/_fake/orders/drop_next', { booked: false });
  assert.deepEqual(await fakePost('/_fake/orders/lookup_fails', { fails: true }), { lookup_fails: true });
  const lost = await batch();
  assert.equal(lost.body.data?.results?.[0]?.state, 'unknown', JSON.stringify(lost.body));
  await waitOrExplain(page, banner, 10000, 'the unknown-order banner', shoot);
  assert.equal((await banner.locator('p').first().innerText()).trim(), BANNER_TEXT);
  await shoot(page, 'banner-shown');
  const refused = await batch();
  assert.equal(refused.body.error, gateText, JSON.stringify(refused.body));
  tap.ok('a placement dropped unbooked shows the banner with its text, and the next batch is refused with the gate\'s text');

  // Refresh, review and clear.
  await banner.getByRole('button', { name: 'Refresh Dhan orders and positions' }).click();
  const clearButton = banner.getByRole('button', { name: 'I reviewed the broker orders; clear hold' });
  await waitOrExplain(page, clearButton, 20000, 'the clear button after the refresh', shoot);
  await shoot(page, 'banner-reviewed');
  await clearButton.click();
  await until('the banner gone after the clear', 10000, async () => (await banner.count()) === 0, explainPage);
  const accepted = await until('a batch accepted after the clear', 10000, async () => {
    const r = await batch();
    return r.body.data?.results?.[0]?.state === 'accepted' ? r : undefined;
  });
  assert.equal(accepted.body.data.results[0].state, 'accepted');
  await shoot(page, 'banner-cleared');
  tap.ok('refresh, review and the clear button hide the banner, and the next batch is accepted');

  // Lost after the fake booked it: a reconciliation finds it by its tag. The fake's order book
  // answers 5 s late meanwhile, so that the reconciliation the lost answer brings does not settle
  // the hold before the banner's next poll.
  await fakePost('/_fake/books/delay', { book: 'orders', ms: 5000 });
  await fakePost('/_fake/orders/drop_next', { booked: true });
  // The accepted order's alert starts a reconciliation, and while one runs the gate refuses with
  // its own text (nothing reaches the fake, the drop stays armed): the batch is sent again. That
  // reconciliation reads the order book, which now answers 5 s late, so the gate can stay shut
  // for longer than that.
  const reconciling = 'Wait for Dhan feeds, data subscription and position/order reconciliation before trading.';
  let booked = await batch();
  for (const until = Date.now() + 20000; Date.now() < until && booked.body.error === reconciling; ) {
    await new Promise((r) => setTimeout(r, 250));
    booked = await batch();
  }
  assert.equal(booked.body.data?.results?.[0]?.state, 'unknown', JSON.stringify(booked.body));
  await waitOrExplain(page, banner, 10000, 'the banner for the booked placement', shoot);
  await shoot(page, 'banner-booked');
  await fakePost('/_fake/books/delay', { book: 'orders', ms: 0 });
  await until('the banner gone after a reconciliation found the order', 20000, async () => (await banner.count()) === 0, explainPage);
  assert.equal((await api('/api/trading/health')).body.pending_unknown, 0);
  await fakePost('/_fake/orders/lookup_fails', { fails: false });
  tap.ok('a placement dropped after booking shows the banner, which goes without a clear once a reconciliation finds the order by its tag');

  // The order feed dropped and refused for 3 s: the order gate opens again without a reload.
  const blockingLine = page.locator('.blocking-line');
  await fakePost('/_fake/order_feed/refuse', { seconds: 3 });
  await fakePost('/_fake/order_feed/drop');
  const feedDroppedAt = Date.now();
  await until('the order gate shut after the order-feed drop', 5000, async () => (await blockingLine.count()) > 0, explainPage);
  await shoot(page, 'order-feed-dropped');
  await until('the order gate open again', 10000, async () => (await blockingLine.count()) === 0, explainPage);
  tap.ok(`the order feed dropped and refused for 3 s: the page's order gate is open again ${Date.now() - feedDroppedAt} ms after the drop, without a reload`);
  await shoot(page, 'order-gate-open');
} catch (e) {
  status = 1;
  tap.fail(e);
  printProgramOutput(t?.run, 4000);
} finally {
  await t?.close(); // closes the fake's stdin and waits for it to end
  tap.end();
}
process.exit(status);
