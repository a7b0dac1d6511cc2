// Walks the built page through its start-up states against the mock program and saves a
// screenshot of each (onboarding, accounts editor, waiting for the back end, Kite login,
// start-up status, terminal). Usage: npm run build && npm run screenshots [-- <out dir>].
// Screenshots are for looking at, not for committing.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startMockProgram } from './mock-program.mjs';

const out = process.argv[2] ?? join(tmpdir(), 'halvex-screenshots');
mkdirSync(out, { recursive: true });
const profile = mkdtempSync(join(tmpdir(), 'halvex-chromium-'));

const program = await startMockProgram();
const browser = await chromium.launchPersistentContext(profile, {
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

const shot = async (page, name) => {
  const file = join(out, `${name}.png`);
  await page.screenshot({ path: file });
  console.log('saved', file);
};

const failures = [];
const step = async (name, fn) => {
  try {
    await fn();
  } catch (err) {
    failures.push(`${name}: ${err.message}`);
    console.error(`step failed: ${name}:`, err.message);
  }
};

try {
  const page = browser.pages()[0] ?? (await browser.newPage());
  page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
  await page.goto(program.pageUrl);

  await step('onboarding', async () => {
    await page.getByText('Choose a broker and enter your API credentials to get started.').waitFor();
    await page.getByRole('region', { name: 'Fyers' }).getByText('Credentials required').waitFor();
    await shot(page, '01-onboarding');
  });

  await step('accounts editor', async () => {
    const zerodha = page.getByRole('region', { name: 'Zerodha Kite' });
    await zerodha.getByRole('button', { name: 'Add credentials' }).click();
    await zerodha.getByLabel('Kite API key').fill('kiteapikey123');
    await zerodha.getByLabel('Kite API secret').fill('kitesecret456');
    await shot(page, '02-accounts-editor');
    await zerodha.getByRole('button', { name: 'Save and connect' }).click();
    await page.getByText('Applying broker changes…').waitFor();
  });

  await step('waiting for the back end', async () => {
    // The "restart" reloads the page; the local API is still down.
    await page.getByText(/Zerodha Kite backend is unavailable/).waitFor({ timeout: 15_000 });
    await shot(page, '03-waiting-for-backend');
  });

  await step('kite login', async () => {
    program.state.apiUp = true;
    await page.getByRole('heading', { name: 'Sign in to Zerodha Kite' }).waitFor({ timeout: 15_000 });
    await page.getByText(/Complete the sign-in in your browser/).waitFor({ timeout: 15_000 });
    await shot(page, '04-kite-login');
  });

  await step('fake kite', async () => {
    const url = program.state.loginUrls.at(-1);
    if (!url) throw new Error('the page did not ask to open a Kite login');
    program.state.marketLoggedIn = false;
    const kite = await browser.newPage();
    await kite.goto(url);
    await kite.getByRole('link', { name: 'Login' }).click();
    await kite.getByText('Kite login complete').waitFor();
    await kite.close();
  });

  await step('start-up status', async () => {
    await page.getByRole('heading', { name: 'Waiting for login' }).waitFor({ timeout: 15_000 });
    await page.getByText(/Attempt \d/).waitFor();
    await shot(page, '05-startup-status');
  });

  await step('terminal', async () => {
    program.state.marketLoggedIn = true;
    await page.getByRole('region', { name: 'Option Chain' }).waitFor({ timeout: 20_000 });
    await page.waitForURL(/\/app$/);
    await page.waitForTimeout(2_500);
    await shot(page, '06-terminal');
    await page.getByRole('button', { name: 'Toggle theme' }).click();
    await page.getByRole('button', { name: 'Notifications' }).click();
    await page.getByText('No notifications today').waitFor();
    await shot(page, '07-terminal-light');
  });
} finally {
  await browser.close();
  program.close();
  rmSync(profile, { recursive: true, force: true });
}

if (failures.length) {
  console.error(`${failures.length} step(s) failed:\n${failures.join('\n')}`);
  process.exit(1);
}
console.log('all states captured');
