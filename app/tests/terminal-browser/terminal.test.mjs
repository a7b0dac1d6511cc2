// Browser test of the trading terminal against the fake Kite's live market: the program (browser
// mode, fresh application-data folders) logged in to `fake-kite --market`, which lists current
// NIFTY and BANKNIFTY options and streams their ticks. The option chain fills and keeps moving
// with its Greeks and open interest; a two-leg order placed from the chain appears in the orders
// table and, once the fake fills it, in positions with MTM; the payoff graph draws them.
//
// Each state is saved as a screenshot when HALVEX_SCREENS names a folder.
//
// Usage: node terminal.test.mjs [path/to/halvex-zurove]
//   (fake-kite is taken from the program's folder; CHROMIUM overrides /usr/bin/chromium)
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  dropTradingSocket,
  openTerminal,
  printProgramOutput,
  recordSockets,
  steps,
} from '../browser/harness.mjs';

const screens = process.env.HALVEX_SCREENS ?? '';
const tap = steps();

async function shoot(page, name) {
  if (!screens) return;
  mkdirSync(screens, { recursive: true });
  await page.screenshot({ path: join(screens, `w2-${name}.png`) });
}

// Waits for `check` to hold; when it does not, fails with what the page shows.
async function until(page, what, check, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  await shoot(page, 'failure').catch(() => {});
  const shown = (await page.locator('body').innerText().catch(() => '')).replace(/\s+/g, ' ').trim();
  throw new Error(`${what} did not happen within ${ms} ms; the page shows: ${JSON.stringify(shown.slice(0, 600))}`);
}

const number = (text) => Number(text.replace(/,/g, ''));

const priced = (text) => /^-?[\d,]+(\.\d+)?$/.test(text.trim());

let t;
let status = 0;
try {
  t = await openTerminal({ broker: 'zerodha', fakeArgs: ['--market'], initScripts: [recordSockets], name: 'terminal' });
  const { page } = t;
  const chainPanel = page.getByRole('region', { name: 'Option Chain', exact: true });
  await chainPanel.waitFor({ timeout: 60000 });
  tap.ok('logged in to the live fake Kite, the terminal shows');

  // The chain of the nearest NIFTY expiry fills around the ATM strike.
  const chain = chainPanel.getByRole('table', { name: 'Option chain NIFTY' });
  const atm = chain.locator('tr[aria-current="true"]');
  const atmCells = async () => (await atm.locator('td.num').allInnerTexts()).map((t) => t.trim());
  await until(page, 'the NIFTY chain fills with prices', async () => {
    if ((await atm.count()) !== 1) return false;
    const [ce, pe] = await atmCells();
    return priced(ce ?? '') && priced(pe ?? '');
  }, 60000);
  const strikes = (await chain.getByRole('rowheader').allInnerTexts()).map((t) => number(t.replace(/\(ATM\)/, '')));
  assert.equal(strikes.length, 21, 'ten strikes either side of the ATM strike');
  assert.deepEqual([...strikes].sort((a, b) => a - b), strikes, 'strikes ascend');
  assert.ok(strikes.every((s, i) => i === 0 || s - strikes[i - 1] === 50), 'NIFTY strikes are 50 apart');
  const expiry = await page.getByLabel('Expiry').inputValue();
  assert.match(expiry, /^\d{4}-\d{2}-\d{2}$/);
  // On a 1366x768 laptop screen the top bar stays one line and the chain's Straddle column shows.
  await page.setViewportSize({ width: 1366, height: 768 });
  await until(page, 'the top bar and the chain fit a 1366x768 screen', async () =>
    page.evaluate(() => {
      const bar = document.querySelector('header.top-bar');
      const tops = [...bar.children].filter((c) => c.getBoundingClientRect().width > 1).map((c) => c.getBoundingClientRect().top);
      const box = document.querySelector('table[aria-label="Option chain NIFTY"]').closest('.table-scroll');
      return Math.max(...tops) - Math.min(...tops) < 20 && box.scrollWidth <= box.clientWidth;
    }),
  5000);
  await shoot(page, '1-chain-1366');
  await page.setViewportSize({ width: 1600, height: 940 });
  tap.ok('at 1366x768 the top bar stays one line and the chain shows its Straddle column');
  await shoot(page, '1-chain-ltp');
  tap.ok(`the NIFTY ${expiry} chain fills: 21 strikes around the ATM strike, calls and puts priced`);

  // Ticks keep arriving: the prices of the visible strikes change while the test watches.
  const prices = async () => (await chain.locator('tbody td.num').allInnerTexts()).join('|');
  const before = await prices();
  await until(page, 'a chain price changes with the stream', async () => (await prices()) !== before, 15000);
  tap.ok('the chain updates live as the fake streams ticks');

  // Greeks and open interest through the top bar's view switch.
  await page.getByRole('group', { name: 'Option chain view' }).getByRole('button', { name: 'Greek' }).click();
  await chain.getByRole('columnheader', { name: 'CE Delta' }).waitFor();
  const delta = async () => {
    const headers = await chain.locator('thead th').allInnerTexts();
    const cells = await atm.locator('td, th').allInnerTexts();
    return { ce: cells[headers.indexOf('CE Delta')], pe: cells[headers.indexOf('PE Delta')] };
  };
  await until(page, 'the ATM deltas show', async () => {
    const d = await delta();
    return priced(d.ce ?? '') && priced(d.pe ?? '');
  });
  const d = await delta();
  assert.ok(number(d.ce) > 0.3 && number(d.ce) < 0.7, `ATM call delta ${d.ce}`);
  assert.ok(number(d.pe) < -0.3 && number(d.pe) > -0.7, `ATM put delta ${d.pe}`);
  await shoot(page, '2-chain-greeks');
  tap.ok(`the Greek view shows the ATM deltas (call ${d.ce}, put ${d.pe}) and the other Greeks`);

  await page.getByRole('group', { name: 'Option chain view' }).getByRole('button', { name: 'OI' }).click();
  await chain.getByRole('columnheader', { name: 'CE OI' }).waitFor();
  await until(page, 'open interest shows', async () => (await atmCells()).slice(0, 2).every((t) => priced(t) && number(t) > 0));
  await shoot(page, '3-chain-oi');
  tap.ok(`the OI view shows open interest (ATM ${(await atmCells()).slice(0, 2).join(' / ')})`);
  await page.getByRole('group', { name: 'Option chain view' }).getByRole('button', { name: 'LTP' }).click();

  // A two-leg order from the chain: sell the ATM call and put, placed as one batch.
  const atmStrike = String(number((await atm.getByRole('rowheader').innerText()).replace(/\(ATM\)/, '')));
  await chainPanel.getByRole('button', { name: `Sell ${atmStrike} CE` }).click();
  await chainPanel.getByRole('button', { name: `Sell ${atmStrike} PE` }).click();
  const ticket = chainPanel.getByRole('region', { name: 'Order ticket' });
  await ticket.getByText(`SELL NIFTY ${atmStrike} CE`).waitFor();
  await ticket.getByText(`SELL NIFTY ${atmStrike} PE`).waitFor();
  await shoot(page, '4-ticket');
  const placed = page.waitForResponse(
    (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/trading/orders',
    { timeout: 60000 },
  );
  // Orders wait for a connected, synchronised trading feed; the fake's order socket carries no
  // heartbeats, so the back end reconnects it about every 45 s and synchronises again.
  const blocked = page.getByRole('status').filter({ hasText: 'before placing orders' });
  await until(page, 'orders are allowed', async () => (await blocked.count()) === 0, 60000);
  // The trading socket dropped and restored while the page is open: orders are blocked while
  // it is down and allowed again within 3 s of the reconnect.
  const placeButton = ticket.getByRole('button', { name: 'Place 2 orders' });
  await until(page, 'the Place button is enabled', async () => placeButton.isEnabled());
  const reopened = await dropTradingSocket(page);
  await until(page, 'orders are blocked while the trading socket is down', async () => (await blocked.count()) === 1, 5000);
  const reconnectedAt = await reopened();
  await until(page, 'the Place button is enabled again after the reconnect', async () => placeButton.isEnabled(), 30000);
  const recovered = Date.now() - reconnectedAt;
  assert.ok(recovered <= 3000, `the ticket was enabled ${recovered} ms after the reconnect`);
  tap.ok(`the trading socket dropped and restored: the ticket is enabled again ${recovered} ms after the reconnect`);

  await placeButton.click({ timeout: 60000 });
  const batch = await (await placed).json();
  assert.equal(batch.data?.total, 2, JSON.stringify(batch));
  assert.equal(batch.data?.succeeded, 2, JSON.stringify(batch));
  // The ticket stays with the outcome, holding the focus, instead of dropping it on the body.
  await ticket.getByRole('status').filter({ hasText: batch.message }).waitFor();
  assert.equal(await ticket.getByRole('listitem').count(), 0, 'the placed legs leave the ticket');
  assert.ok(await ticket.evaluate((el) => el.contains(document.activeElement)), 'the focus stays in the ticket');
  await ticket.getByRole('button', { name: 'Close' }).click();
  await ticket.waitFor({ state: 'detached' });
  tap.ok(`the two legs go out as one batch: ${batch.message}; the focus stays in the ticket`);

  const trade = page.getByRole('region', { name: 'Trade', exact: true });
  await trade.getByRole('tab', { name: 'Orders' }).click();
  const ordersTable = trade.getByRole('table', { name: 'Orders' });
  await until(page, 'both orders show', async () => (await ordersTable.locator('tbody tr').count()) >= 2, 30000);
  await until(page, 'both orders complete', async () => {
    const statuses = await ordersTable.locator('tbody tr td:nth-child(6)').allInnerTexts();
    return statuses.length >= 2 && statuses.every((s) => s.trim() === 'COMPLETE');
  }, 60000);
  await shoot(page, '5-orders');
  tap.ok('the orders table shows both orders, complete once the fake fills them');

  await trade.getByRole('tab', { name: 'Positions' }).click();
  const positions = trade.getByRole('table', { name: 'Positions' });
  await until(page, 'both positions show with MTM', async () => {
    const rows = await positions.locator('tbody tr').allInnerTexts();
    return rows.filter((r) => r.includes(atmStrike)).length === 2;
  }, 60000);
  // The MTM column by its header: the protection columns follow it.
  const mtmColumn = (await positions.locator('thead th').allInnerTexts()).map((t) => t.trim()).indexOf('MTM') + 1;
  assert.ok(mtmColumn > 0, 'the positions table has an MTM column');
  const mtmCells = positions.locator(`tbody tr td:nth-child(${mtmColumn})`);
  const mtmBefore = (await mtmCells.allInnerTexts()).join('|');
  await until(page, 'MTM moves with the live prices', async () => (await mtmCells.allInnerTexts()).join('|') !== mtmBefore, 20000);
  const management = page.getByRole('region', { name: 'Management', exact: true });
  await management.getByText('2 open positions').waitFor();
  await shoot(page, '6-positions');
  tap.ok(`positions show both short legs with live MTM (${(await mtmCells.allInnerTexts()).join(', ')})`);

  await trade.getByRole('tab', { name: 'Payoff' }).click();
  await trade.getByTestId('payoff-chart').locator('canvas').first().waitFor({ timeout: 30000 });
  await trade.getByText(/^Spot [\d.]+$/).waitFor();
  await shoot(page, '7-payoff');
  tap.ok('the payoff graph draws the open positions');

  await trade.getByRole('tab', { name: 'MTM Chart' }).click();
  await trade.getByTestId('mtm-chart').locator('canvas').first().waitFor();
  await page.waitForTimeout(3000);
  await shoot(page, '8-mtm');
  tap.ok('the MTM chart draws the sampled MTM');

  await page.getByRole('button', { name: 'Toggle theme' }).click();
  await page.locator('html.light').waitFor({ state: 'attached' });
  await trade.getByRole('tab', { name: 'Positions' }).click();
  await shoot(page, '9-light');
  tap.ok('the light theme applies to the whole terminal');
} catch (e) {
  status = 1;
  tap.fail(e);
  printProgramOutput(t?.run, 4000);
} finally {
  await t?.close();
  tap.end();
}
process.exit(status);
