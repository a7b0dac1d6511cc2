// Browser test of the Rules tab against the real engine: the program (browser mode, fresh
// application-data folders) logged in to `fake-kite --market`. A straddle rule configured and
// switched on in the Rules tab is saved in the account's automation document on disk, and
// the rule's row shows the phase the engine reports for it in its view.
//
// Each state is saved as a screenshot when HALVEX_SCREENS names a folder.
//
// Usage: node rules.test.mjs [path/to/halvex-zurove]
//   (fake-kite is taken from the program's folder; CHROMIUM overrides /usr/bin/chromium)
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  openTerminal,
  printProgramOutput,
  screenshots,
  steps,
} from '../browser/harness.mjs';

const home = mkdtempSync(join(tmpdir(), 'halvex-rules-test-'));
const shoot = screenshots('rules');
const tap = steps();
const documents = join(home, 'data', 'com.halvex.quennovar', 'automation', 'zerodha');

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

// The straddle rules of the one automation document on disk, or null before it exists.
function savedStraddleRules() {
  if (!existsSync(documents)) return null;
  const files = readdirSync(documents).filter((f) => /^[0-9a-f]{64}\.json$/.test(f));
  if (files.length !== 1) return null;
  const doc = JSON.parse(readFileSync(join(documents, files[0]), 'utf8'));
  return doc?.settings?.rules?.straddleRules ?? null;
}

let t;
let status = 0;
try {
  t = await openTerminal({ broker: 'zerodha', fakeArgs: ['--market'], home, name: 'rules' });
  const { page } = t;
  await page.getByRole('region', { name: 'Option Chain', exact: true }).waitFor({ timeout: 60000 });
  const expiry = await page.getByLabel('Expiry').inputValue();
  assert.match(expiry, /^\d{4}-\d{2}-\d{2}$/);
  tap.ok('logged in to the live fake Kite; the terminal opens on the Rules tab');

  const rules = page.getByRole('tabpanel', { name: 'Rules' });
  const row = rules.getByRole('group', { name: 'NIFTY straddle rule' });
  await row.waitFor();
  for (const title of ['Price Diff', 'Price Check', 'Price Action', 'Straddle', 'Active Rules']) {
    await rules.getByRole('heading', { name: title, exact: true }).waitFor();
  }
  await rules.getByText('No active rules').waitFor();
  await shoot(page, '1-panel');
  tap.ok('the Rules tab shows the four rule sections and an empty Active Rules list');

  // The panel takes the account's saved rules from the engine before it accepts an edit.
  const commit = async (label, text) => {
    const field = row.getByLabel(label, { exact: true });
    await field.fill(text);
    await field.press('Enter');
  };
  await until(page, 'the first edit is accepted', async () => {
    await commit('Trigger', '10');
    return (await row.getByLabel('Trigger', { exact: true }).inputValue()) === '10';
  });
  // 975 is a whole number of lots both in the default settings (65) and at the fake (75).
  await commit('Entry Qty / Leg', '975');
  await commit('SL (pts)', '500');
  await commit('Target (pts)', '500');
  await row.getByRole('switch', { name: 'Enable NIFTY straddle rule' }).click();
  await until(page, 'the enabled straddle rule reaches the document on disk', async () => {
    const saved = savedStraddleRules();
    const nifty = saved?.find((r) => r.index === 'NIFTY');
    return nifty?.enabled === true && nifty.triggerValue === 10 && nifty.quantity === 975 && nifty.expiry === expiry;
  });
  const saved = savedStraddleRules();
  assert.deepEqual(saved.map((r) => r.index), ['NIFTY', 'SENSEX', 'BANKNIFTY', 'FINNIFTY', 'BANKEX', 'MIDCPNIFTY']);
  await rules.getByRole('cell', { name: 'NIFTY Straddle' }).waitFor();
  await rules.getByRole('cell', { name: 'NIFTY Straddle' }).scrollIntoViewIfNeeded();
  await shoot(page, '2-enabled');
  tap.ok('the straddle rule switched on in the Rules tab is in rules.straddleRules of the account document');

  // The row shows the phase the engine's view reports for the rule (the view adds it to every
  // straddle rule it returns), with its own text and tooltip.
  const badge = row.locator('[title^="Phase: "]');
  const PHASES = { idle: 'Idle', entering: 'Entering', in_position: 'In Trade', exiting: 'Exiting', reset: 'Scanning', failed: 'Failed', done: 'Done', manual_stop: 'Manual Stop' };
  const viewed = await page.evaluate(async () => {
    const view = await window.__HALVEX__.invoke('automation_get');
    return view.settings.rules.straddleRules.find((r) => r.index === 'NIFTY');
  });
  assert.equal(typeof viewed.phase, 'string', 'the view reports a phase for the rule');
  assert.equal(viewed.cycleActive, false);
  await until(page, "the row shows the view's phase", async () => (await badge.getAttribute('title'))?.startsWith(`Phase: ${viewed.phase}`));
  assert.equal((await badge.innerText()).trim(), PHASES[viewed.phase] ?? viewed.phase);
  await shoot(page, '3-phase');
  tap.ok(`the row shows the engine's phase "${PHASES[viewed.phase] ?? viewed.phase}" from the view`);
} catch (e) {
  status = 1;
  tap.fail(e);
  printProgramOutput(t?.run, 4000);
} finally {
  await t?.close();
  tap.end();
}
process.exit(status);
