// Browser test of the automation banner and the position protection editors against the real
// engine: the program (browser mode, fresh application-data folders) logged in to
// `fake-kite --market`. The banner shows the engine's readiness text; a short position made from
// the option chain gets a stop-loss in the positions table, which lands in the account's
// automation document on disk; arming and disarming change the banner.
//
// Each state is saved as a screenshot when HALVEX_SCREENS names a folder.
//
// Usage: node automation.test.mjs [path/to/halvex-zurove]
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  openTerminal,
  printProgramOutput,
  screenshots,
  steps,
} from '../browser/harness.mjs';

const home = mkdtempSync(join(tmpdir(), 'halvex-automation-test-'));
const shoot = screenshots('au');
const tap = steps();
const ACCOUNT = 'AB1234';
const documentPath = join(
  home,
  'data',
  'com.halvex.quennovar',
  'automation',
  'zerodha',
  `${createHash('sha256').update(ACCOUNT).digest('hex')}.json`,
);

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

// The `rowSls` map of the document on disk, wherever the journal keeps its settings.
function storedStops() {
  if (!existsSync(documentPath)) return null;
  const doc = JSON.parse(readFileSync(documentPath, 'utf8'));
  const find = (v) => {
    if (v === null || typeof v !== 'object') return null;
    if (!Array.isArray(v) && v.rowSls && typeof v.rowSls === 'object') return v.rowSls;
    for (const child of Object.values(v)) {
      const found = find(child);
      if (found) return found;
    }
    return null;
  };
  return find(doc);
}

const view = (page) => page.evaluate(() => window.__HALVEX__.invoke('automation_get'));
const number = (text) => Number(text.replace(/,/g, ''));

let t;
let status = 0;
try {
  t = await openTerminal({ broker: 'zerodha', fakeArgs: ['--market'], home, name: 'automation' });
  const { page } = t;
  const chainPanel = page.getByRole('region', { name: 'Option Chain', exact: true });
  await chainPanel.waitFor({ timeout: 60000 });
  tap.ok('logged in to the live fake Kite, the terminal shows');

  // The banner says what the engine says about itself.
  const banner = page.getByRole('region', { name: 'Automation' });
  await banner.waitFor();
  await until(page, "the banner shows the engine's readiness text", async () => {
    const v = await view(page);
    if (v.account !== ACCOUNT) return false;
    const text = (await banner.innerText()).replace(/\s+/g, ' ');
    const expected = v.reason ? `Automation disarmed · ${v.reason}` : 'Automation disarmed';
    return !v.armed && text.includes(expected);
  }, 60000);
  const reason = (await view(page)).reason;
  await shoot(page, '1-banner');
  tap.ok(`the banner shows the engine's state: "Automation disarmed${reason ? ` · ${reason}` : ''}"`);

  // A short position: sell the ATM call from the chain and let the fake fill it.
  const chain = chainPanel.getByRole('table', { name: 'Option chain NIFTY' });
  const atm = chain.locator('tr[aria-current="true"]');
  await until(page, 'the NIFTY chain fills', async () => (await atm.count()) === 1, 60000);
  const atmStrike = String(number((await atm.getByRole('rowheader').innerText()).replace(/\(ATM\)/, '')));
  await chainPanel.getByRole('button', { name: `Sell ${atmStrike} CE` }).click();
  const ticket = chainPanel.getByRole('region', { name: 'Order ticket' });
  const place = ticket.getByRole('button', { name: 'Place 1 order' });
  await until(page, 'the order can be placed', async () => place.isEnabled(), 90000);
  await place.click();
  await ticket.getByRole('button', { name: 'Close' }).click();

  const trade = page.getByRole('region', { name: 'Trade', exact: true });
  await trade.getByRole('tab', { name: 'Positions' }).click();
  const positions = trade.getByRole('table', { name: 'Positions' });
  const row = positions.locator('tbody tr').filter({ hasText: `${atmStrike}CE` });
  await until(page, 'the short call shows in positions', async () => (await row.count()) === 1, 60000);
  tap.ok(`the fake filled the sale of the NIFTY ${atmStrike} call; it shows in positions`);

  // A stop-loss above the last price (the position is short) saved from the positions table.
  const ltp = number(await row.locator('td.num').nth(2).innerText());
  assert.ok(ltp > 0, `the last price ${ltp}`);
  const stop = Math.ceil(ltp * 2);
  const input = row.getByRole('textbox', { name: /^Stop-loss of / });
  await input.fill(String(stop));
  await input.press('Enter');
  await until(page, 'the stop-loss lands in the document', async () => Object.values(storedStops() ?? {}).includes(stop), 20000);
  const stops = storedStops();
  const [key] = Object.entries(stops).find(([, v]) => v === stop);
  assert.match(key, new RegExp(`^NFO:\\d+:NRML:NIFTY\\w*${atmStrike}CE$`));
  await until(page, 'the editor shows the saved stop, armed', async () =>
    (await input.inputValue()) === String(stop) && (await input.evaluate((el) => el.parentElement.classList.contains('armed'))),
  );
  await shoot(page, '2-stop-loss');
  tap.ok(`a stop-loss of ${stop} set in the positions table is stored under ${key} in the account's document`);

  // Arm and disarm.
  const arm = banner.getByRole('button', { name: 'Arm saved rules' });
  await until(page, 'the engine is ready to arm', async () => arm.isEnabled(), 90000);
  await arm.click();
  await banner.getByRole('button', { name: 'Disarm rules' }).waitFor();
  assert.equal((await view(page)).armed, true);
  await until(page, 'the disarmed notice goes', async () => !(await banner.innerText()).includes('Automation disarmed'));
  await shoot(page, '3-armed');
  tap.ok(`arming changes the banner: "${(await banner.innerText()).replace(/\s+/g, ' ').trim()}"`);
  await banner.getByRole('button', { name: 'Disarm rules' }).click();
  await banner.getByRole('button', { name: 'Arm saved rules' }).waitFor();
  await banner.getByText('Automation disarmed').waitFor();
  assert.equal((await view(page)).armed, false);
  await shoot(page, '4-disarmed');
  tap.ok('disarming brings the disarmed notice back');
} catch (e) {
  status = 1;
  tap.fail(e);
  printProgramOutput(t?.run, 4000);
} finally {
  await t?.close();
  tap.end();
}
process.exit(status);
