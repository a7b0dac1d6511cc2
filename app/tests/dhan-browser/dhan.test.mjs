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
// The signed-in terminal is saved as a screenshot when HALVEX_SCREENS names a folder.
//
// Usage: node dhan.test.mjs [path/to/halvex-zurove]
//   (fake-dhan is taken from the program's folder; CHROMIUM overrides /usr/bin/chromium)
import assert from 'node:assert/strict';
import { DHAN_ACCOUNT, invoke, openTerminal, priced, printProgramOutput, screenshots, steps, until, waitOrExplain } from '../browser/harness.mjs';

const tap = steps();
const shoot = screenshots('dhan');

let t;
let status = 0;
try {
  t = await openTerminal({ broker: 'dhan', name: 'dhan' });
  const { page } = t;
  const fakeStatus = async () => (await fetch(`${t.urls.rest}/_fake/status`)).json();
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
} catch (e) {
  status = 1;
  tap.fail(e);
  printProgramOutput(t?.run, 4000);
} finally {
  await t?.close(); // closes the fake's stdin and waits for it to end
  tap.end();
}
process.exit(status);
