// Browser test of what the page keeps across two starts of the program: a page's storage (its
// settings, layout, the day's notifications) belongs to its origin, so the program serves from
// the port of its previous start while that port is free. The program is started twice with the
// same application-data folders and Chromium profile; the second start is at the first one's
// address, and a setting the page stored in the first start (the colour theme) is in force in
// the second.
//
// Usage: node restart.test.mjs [path/to/halvex-zurove]
//   (CHROMIUM overrides /usr/bin/chromium)
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, nthAddress, printProgramOutput, startProgram, steps, stopProgram } from '../browser/harness.mjs';

const home = mkdtempSync(join(tmpdir(), 'halvex-restart-test-'));
const tap = steps();
const onboarding = 'Choose a broker and enter your API credentials to get started.';
const origin = (address) => new URL(address).origin;

let run;
let context;
let status = 0;
process.on('exit', () => run?.child.kill('SIGKILL'));
try {
  run = startProgram(home);
  const first = await nthAddress(run, 1);
  context = await launchChromium(join(home, 'chromium'));
  context.setDefaultTimeout(20000);
  let page = context.pages()[0] ?? (await context.newPage());
  await page.goto(first);
  await page.getByText(onboarding).waitFor();
  assert.equal(await page.locator('html.light').count(), 0, 'the first start shows the dark theme');
  // The setting as the theme switch stores it.
  await page.evaluate(() => window.localStorage.setItem('ui-theme', 'light'));
  tap.ok(`the first start serves at ${origin(first)} and the page stores a setting`);
  await page.close();
  const stopped = await stopProgram(run);
  assert.ok(stopped, 'the first start ends on SIGTERM');

  run = startProgram(home);
  const second = await nthAddress(run, 1);
  assert.equal(origin(second), origin(first), 'the second start serves at the same address');
  page = await context.newPage();
  await page.goto(second);
  await page.getByText(onboarding).waitFor();
  await page.locator('html.light').waitFor({ state: 'attached' });
  tap.ok(`the second start serves at the same address, and the page's setting is in force there`);
} catch (e) {
  status = 1;
  tap.fail(e);
  printProgramOutput(run);
} finally {
  await context?.close().catch(() => {});
  if (run) await stopProgram(run);
  rmSync(home, { recursive: true, force: true });
  tap.end();
}
process.exit(status);
