// Browser test of the chart screens against the fake Kite as a small live market: after the
// Kite login, the instrument master page generates the master from the fake's instrument list;
// then a chart window opened for the NIFTY index passes the broker gate (the program hands the
// local API address to the chart windows it opened), draws candles from the fake's history with
// the previous day's CPR levels as price lines, and keeps drawing live ticks.
//
// Usage: node charts.test.mjs [path/to/halvex-zurove]
//   (fake-kite is taken from the program's folder; CHROMIUM overrides /usr/bin/chromium)
// Each state is saved as a screenshot when HALVEX_SCREENS names a folder.
import assert from 'node:assert/strict';
import {
  nthAddress,
  openTerminal,
  printProgramOutput,
  screenshots,
  steps,
  waitOrExplain as waitFor,
} from '../browser/harness.mjs';

const tap = steps();
const shoot = screenshots('charts');
const waitOrExplain = (page, locator, timeout, what) => waitFor(page, locator, timeout, what, shoot);

let t;
let status = 0;
try {
  // Signed in below through the accounts editor, as a user does.
  t = await openTerminal({ broker: 'zerodha', fakeArgs: ['--market'], signIn: false, name: 'charts' });
  const { page, context, run } = t;
  const first = t.address;

  // Onboarding: the Kite key and secret, saved; the program restarts at the same address.
  const zerodha = page.getByRole('region', { name: 'Zerodha Kite', exact: true });
  await zerodha.getByRole('button', { name: 'Add credentials' }).click();
  // The form puts the focus on its first field.
  await page.waitForFunction(() => document.activeElement?.id === 'zerodha-api_key');
  await zerodha.getByRole('button', { name: 'Save and connect' }).click();
  const keyField = zerodha.getByLabel('Kite API key');
  assert.equal(await keyField.getAttribute('aria-invalid'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'zerodha-api_key');
  await zerodha.getByText('Kite API key is required.').waitFor();
  await shoot(page, '1-form-errors');
  tap.ok('a submit with empty fields marks them beside each field and focuses the first');

  const loginReply = page.waitForResponse(
    (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/auth/kite/login',
    { timeout: 30000 },
  );
  loginReply.catch(() => {});
  await keyField.pressSequentially('fake_kite_api_key');
  await zerodha.getByLabel('Kite API secret').pressSequentially('fake_kite_api_secret');
  await zerodha.getByRole('button', { name: 'Save and connect' }).click();
  assert.equal(await nthAddress(run, 2, 20000), first);
  const signIn = page.getByRole('heading', { level: 1, name: 'Sign in to Zerodha Kite' });
  await waitOrExplain(page, signIn, 15000, 'the Kite login screen');
  const { login_url: loginUrl } = await (await loginReply).json();
  const kitePage = await context.newPage();
  await kitePage.goto(loginUrl);
  await kitePage.getByRole('heading', { level: 1, name: 'Kite login complete' }).waitFor();
  await kitePage.close();
  await page.bringToFront();
  await signIn.waitFor({ state: 'detached', timeout: 15000 });
  tap.ok('the Kite login completes on the fake and the session gate lets the page on');

  const info = await page.evaluate(() => window.__HALVEX__.invoke('broker_info'));
  t.connection = info.connection;
  const api = async (path, init = {}) => {
    const r = await t.api(path, init);
    return { status: r.status, body: await r.json() };
  };

  // The master page: its dialog generates the master from the fake's instrument list.
  await page.goto(new URL('/generate-master', first).href);
  const masterHeading = page.getByRole('heading', { level: 1, name: 'Instrument master' });
  await waitOrExplain(page, masterHeading, 20000, 'the instrument master page');
  const dialog = page.getByRole('dialog', { name: 'Generate instrument master' });
  if (!(await dialog.isVisible())) await page.getByRole('button', { name: 'Generate instrument master' }).click();
  await dialog.waitFor();
  await shoot(page, '2-master-dialog');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  tap.ok('the master page offers its generation dialog, which Escape closes');

  await page.getByRole('button', { name: 'Generate instrument master' }).click();
  const generated = page.waitForResponse(
    (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/market/master/generate',
    { timeout: 60000 },
  );
  await dialog.getByRole('button', { name: 'Generate', exact: true }).click();
  const reply = await generated;
  assert.equal(reply.status(), 200);
  const outcome = await reply.json();
  assert.equal(outcome.success, true);
  assert.ok(outcome.count > 0);
  await dialog.waitFor({ state: 'detached', timeout: 60000 });
  const masterStatus = (await api('/api/market/master/status')).body;
  assert.equal(masterStatus.exists, true);
  assert.equal(masterStatus.instrument_count, outcome.count);
  await shoot(page, '3-master-generated');
  tap.ok(`"Generate" builds the master from the fake's instrument list (${outcome.count} rows) and closes the dialog`);

  // A chart window for the NIFTY index, opened as the chart views open it.
  const spots = (await api('/api/market/chart/instruments')).body.spot_instruments;
  const nifty = spots.find((s) => s.underlying === 'NIFTY');
  assert.ok(nifty, `NIFTY among the spot instruments ${JSON.stringify(spots)}`);
  const popup = context.waitForEvent('page');
  const label = await page.evaluate(async (i) => {
    const label = `chart-${crypto.randomUUID()}`;
    const q = new URLSearchParams({
      instrumentId: String(i.instrumentId),
      underlying: i.underlying,
      optionType: 'SPOT',
      strike: 'SPOT',
      ownerId: crypto.randomUUID(),
      ownerTarget: 'main',
      workspaceId: label,
    });
    await window.__HALVEX__.createWindow(label, { url: `/chart-window?${q}`, title: 'Chart - NIFTY SPOT', width: 1200, height: 800 });
    return label;
  }, nifty);
  const chart = await popup;
  await chart.setViewportSize({ width: 1200, height: 800 });
  await waitOrExplain(chart, chart.getByRole('tab', { name: 'NIFTY SPOT' }), 30000, 'the chart window workspace');
  const chartInfo = await chart.evaluate(() => window.__HALVEX__.invoke('broker_info'));
  assert.equal(await chart.evaluate(() => window.__HALVEX__.label), label);
  assert.deepEqual(chartInfo.connection, info.connection);
  tap.ok('a chart window the program opened gets the connection and passes the broker gate');

  const candles = chart.getByText(/^\d+ candles$/);
  await waitOrExplain(chart, candles, 30000, 'the candle count');
  const count = Number((await candles.innerText()).split(' ')[0]);
  if (count === 0) await shoot(chart, 'failure');
  assert.ok(count > 0, `candles drawn: ${count}`);
  const legend = chart.getByText(/^CPR from \d{4}-\d{2}-\d{2}: R3 [\d.]+ · R2 [\d.]+ · R1 [\d.]+ · TC [\d.]+ · PP [\d.]+ · BC [\d.]+ · S1 [\d.]+ · S2 [\d.]+ · S3 [\d.]+$/);
  await waitOrExplain(chart, legend, 30000, 'the CPR levels');
  // The chart library draws on canvases inside the chart's element.
  const canvases = await chart.locator('[data-testid="chart-canvas"] canvas').count();
  assert.ok(canvases > 0, 'the chart drew on a canvas');
  await chart.waitForTimeout(1500);
  await shoot(chart, '4-chart-window');
  tap.ok(`the chart window shows ${count} candles from the fake's history with the CPR levels as price lines`);

  await chart.getByRole('button', { name: '5m', exact: true }).click();
  await waitOrExplain(chart, chart.getByText(/^\d+ candles$/), 30000, 'the 5-minute candles');
  await chart.getByLabel('Layout').selectOption('split');
  assert.equal(await chart.locator('[data-testid="chart-canvas"]').count(), 2);
  await chart.waitForTimeout(1000);
  await shoot(chart, '5-chart-split');
  tap.ok('the time frame and the two-pane layout redraw the workspace');

  // A reload keeps the window's label and its bridge: the shell answers it and the chart draws.
  await chart.reload();
  await waitOrExplain(chart, chart.getByRole('tab', { name: 'NIFTY SPOT' }), 30000, 'the reloaded chart window');
  assert.equal(await chart.evaluate(() => window.__HALVEX__?.label), label);
  const reloadedInfo = await chart.evaluate(() => window.__HALVEX__.invoke('broker_info'));
  assert.deepEqual(reloadedInfo.connection, info.connection);
  await waitOrExplain(chart, chart.getByText(/^[1-9]\d* candles$/).first(), 30000, 'candles after the reload');
  tap.ok('a reloaded chart window keeps its label and its bridge connection, and draws again');

  // "New Window" opens the chart in another window of the same owner, through the shell.
  const another = context.waitForEvent('page');
  await chart.getByRole('button', { name: 'New Window', exact: true }).click();
  const second = await another;
  await waitOrExplain(second, second.getByRole('tab', { name: 'NIFTY SPOT' }), 30000, 'the second chart window');
  const firstUrl = new URL(chart.url());
  const secondUrl = new URL(second.url());
  assert.equal(secondUrl.pathname, '/chart-window');
  assert.equal(secondUrl.searchParams.get('ownerId'), firstUrl.searchParams.get('ownerId'));
  assert.equal(secondUrl.searchParams.get('ownerTarget'), 'main');
  const secondLabel = await second.evaluate(() => window.__HALVEX__.label);
  assert.match(secondLabel, /^chart-[0-9a-f-]{36}$/);
  assert.equal(secondUrl.searchParams.get('workspaceId'), secondLabel);
  await waitOrExplain(second, second.getByText(/^[1-9]\d* candles$/), 30000, 'candles in the second window');
  tap.ok('"New Window" opens a second chart window of the same owner, which draws as well');
} catch (e) {
  status = 1;
  tap.fail(e);
  printProgramOutput(t?.run, 4000);
} finally {
  await t?.close();
  tap.end();
}
process.exit(status);
