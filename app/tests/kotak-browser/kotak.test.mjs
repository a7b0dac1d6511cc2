// Browser test of the terminal signed in to Kotak: the program (browser mode, fresh
// application-data folders) with `fake-kotak` behind it as login origin, REST base, scrip master,
// market feed and order feed. The test saves a Kotak profile through the shell bridge the way
// the accounts editor does and follows the restart; the back end then signs in with TOTP and MPIN
// on its own. It checks the sign-in and the start-up as the front end reads them (the session
// status, the master's start-up stage "done"), that the terminal shows with the NIFTY chain of
// the fake's nearest expiry priced from the fake's market feed and moving, that an order report
// of the fake's order feed reaches the page's trading socket as a normalised order, that the
// terminal's order sync loads the fake's order book through the front door, that a two-leg order
// from the chain is booked and filled by the fake and shows in Orders and Positions, that an
// order the fake answers without an order number is reported as uncertain, and that an option's
// Ticks chart draws the ticks the back end recorded.
//
// The signed-in terminal is saved as a screenshot when HALVEX_SCREENS names a folder.
//
// Usage: node kotak.test.mjs [path/to/halvex-zurove]
//   (fake-kotak is taken from the program's folder; CHROMIUM overrides /usr/bin/chromium)
import assert from 'node:assert/strict';
import {
  dropTradingSocket,
  indianDate,
  invoke,
  openTerminal,
  printProgramOutput,
  recordSockets,
  screenshots,
  steps,
  waitOrExplain,
} from '../browser/harness.mjs';

const tap = steps();
const shoot = screenshots('kotak');

// Polls `probe` until it yields a value; when it does not within `ms`, fails with `explain()`.
async function until(what, ms, probe, explain = async () => '') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what} did not happen within ${ms} ms${await explain()}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const priced = (text) => /^-?[\d,]+(\.\d+)?$/.test((text ?? '').trim());

let t;
let status = 0;
try {
  // The page's trading socket, read where the page's stores read it.
  const tradingFrames = [];
  let tradingSockets = 0;
  // The terminal's own order-book loads (its order sync), as the page received them.
  const bookLoads = [];
  const onPage = (page) => {
    page.on('websocket', (ws) => {
      if (new URL(ws.url()).pathname !== '/ws/trading') return;
      tradingSockets += 1;
      ws.on('close', () => (tradingSockets -= 1));
      ws.on('framereceived', (f) => typeof f.payload === 'string' && tradingFrames.push(f.payload));
    });
    page.on('response', async (r) => {
      if (r.request().method() !== 'GET' || new URL(r.url()).pathname !== '/api/trading/orders') return;
      bookLoads.push({ status: r.status(), body: await r.json().catch(() => null) });
    });
  };
  // The Kotak profile saved through the shell bridge; the program restarts at the same address.
  t = await openTerminal({ broker: 'kotak', initScripts: [recordSockets], onPage, name: 'kotak' });
  const { page } = t;
  const fakeUrl = t.urls.rest;
  const fakeStatus = async () => (await fetch(`${fakeUrl}/_fake/status`)).json();
  const info = (await invoke(page, 'broker_info')).ok;
  assert.equal(info.active, 'kotak');
  tap.ok('a saved Kotak profile restarts the program with the Kotak back end');

  const api = async (path) => {
    const r = await t.api(path);
    return { status: r.status, body: await r.json() };
  };
  const lastReply = { auth: null, master: null };
  const session = await until(
    'the Kotak sign-in',
    60000,
    async () => {
      lastReply.auth = await api('/api/auth/kotak/status');
      return lastReply.auth.body.logged_in === true ? lastReply.auth.body : undefined;
    },
    async () => `; last status reply ${JSON.stringify(lastReply.auth)}`,
  );
  assert.equal(session.user_id, 'YX1AB');
  assert.equal(session.credentials_configured, true);
  tap.ok('the back end signs in to the fake Kotak with TOTP and MPIN (user YX1AB)');

  const master = await until(
    'the start-up stage "done"',
    60000,
    async () => {
      lastReply.master = await api('/api/market/master/status');
      return lastReply.master.body.startup_stage === 'done' ? lastReply.master.body : undefined;
    },
    async () => `; last master reply ${JSON.stringify(lastReply.master)}`,
  );
  assert.equal(master.ready, true);
  assert.ok(master.instrument_count > 0, JSON.stringify(master));
  tap.ok(`the scrip master is downloaded from the fake and the start-up ends "done" (${master.instrument_count} instruments)`);

  const chainPanel = page.getByRole('region', { name: 'Option Chain', exact: true });
  await waitOrExplain(page, chainPanel, 60000, 'the terminal', shoot);
  const chain = chainPanel.getByRole('table', { name: 'Option chain NIFTY' });
  const atm = chain.locator('tr[aria-current="true"]');
  const rows = chain.locator('tbody tr');
  // Ten strikes either side of the ATM one, every call and put priced (the fake lists 32 strikes
  // 50 apart around its NIFTY spot).
  await until(
    'the NIFTY chain fills with prices from the market feed',
    60000,
    async () => {
      if ((await atm.count()) !== 1 || (await rows.count()) !== 21) return false;
      for (const row of await rows.all()) {
        const [ce, pe] = (await row.locator('td.num').allInnerTexts()).map((t) => t.trim());
        if (!priced(ce) || !priced(pe)) return false;
      }
      return true;
    },
    async () => {
      await shoot(page, 'failure').catch(() => {});
      const shown = (await page.locator('body').innerText().catch(() => '')).replace(/\s+/g, ' ').trim();
      return `; the page shows: ${JSON.stringify(shown.slice(0, 600))}; the fake saw ${JSON.stringify(await fakeStatus())}`;
    },
  );
  const strikes = (await chain.getByRole('rowheader').allInnerTexts()).map((t) => Number(t.replace(/\(ATM\)|,/g, '')));
  assert.ok(strikes.every((s, i) => i === 0 || s - strikes[i - 1] === 50), `NIFTY strikes 50 apart: ${strikes}`);
  // The fake's status is refreshed once a second: wait for it to show the chain's legs.
  let seen;
  await until(
    "the fake's market feed to list the chain's legs",
    10000,
    async () => {
      seen = await fakeStatus();
      return seen.subscriptions.some((s) => s.startsWith('nse_fo|'));
    },
    async () => `; the fake saw ${JSON.stringify(seen)}`,
  );
  assert.ok(seen.sfeed_authenticated >= 1, JSON.stringify(seen));
  assert.ok(seen.subscriptions.includes('nse_cm|nifty 50'), JSON.stringify(seen));
  tap.ok(`the terminal shows the NIFTY chain (${strikes[0]} to ${strikes[20]}) priced from the fake's market feed`);

  // The top bar: the spot indices from the feed's index frames, the market feed's lamp lit.
  const spot = page.locator('.spot').filter({ has: page.locator('.spot-label', { hasText: /^NIFTY$/ }) });
  const nifty = await until('the NIFTY spot in the top bar', 20000, async () => {
    const text = (await spot.locator('.spot-price').innerText()).trim();
    return priced(text) ? text : undefined;
  });
  const spotValue = Number(nifty.replace(/,/g, ''));
  assert.ok(spotValue > 20000 && spotValue < 25000, `NIFTY spot ${nifty}`);
  assert.equal(await page.getByLabel('Market - Connected').getAttribute('data-state'), 'connected');
  tap.ok(`the top bar shows the NIFTY spot ${nifty} and a connected market feed`);

  const prices = async () => (await chain.locator('tbody td.num').allInnerTexts()).join('|');
  const before = await prices();
  await until('a chain price changes with the feed', 15000, async () => (await prices()) !== before);
  tap.ok('the chain prices move with the feed');

  await until('the fake acknowledges the order feed', 30000, async () => (await fakeStatus()).order_feed_acknowledged);
  await until('the page opens its trading socket', 30000, async () => tradingSockets > 0);
  // The report is asked for again every 5 s: one sent while the page's socket was still being
  // accepted reaches no subscriber, as a real report would not.
  let asked = 0;
  const order = await until(
    "the order report on the page's trading socket",
    30000,
    async () => {
      const found = tradingFrames
        .map((t) => JSON.parse(t))
        .find((m) => m.event === 'order' && m.data?.order_id === '260216000308219');
      if (!found && Date.now() >= asked + 5000) {
        asked = Date.now();
        await fetch(`${fakeUrl}/_fake/order_feed/order`, { method: 'POST' });
      }
      return found;
    },
    async () => `; the fake saw ${JSON.stringify(await fakeStatus())}; trading frames: ${JSON.stringify(tradingFrames.slice(-5))}`,
  );
  // Kotak's keys and codes (ordSt "complete", trnsTp "B", prcTp "MKT") in the common vocabulary.
  const { status: orderStatus, transaction_type, order_type, tradingsymbol, exchange, quantity, average_price } = order.data;
  assert.deepEqual(
    { orderStatus, transaction_type, order_type, tradingsymbol, exchange, quantity, average_price },
    {
      orderStatus: 'COMPLETE',
      transaction_type: 'BUY',
      order_type: 'MARKET',
      tradingsymbol: 'ITBEES-EQ',
      exchange: 'NSE',
      quantity: 1,
      average_price: 35.88,
    },
  );
  tap.ok('an order report of the order feed reaches the page\'s trading socket as a normalised "order"');

  const loaded = await until(
    "the terminal's order sync loads the order book",
    30000,
    async () => bookLoads.find((l) => l.status === 200 && l.body?.success === true),
    async () => `; the page's order-book loads: ${JSON.stringify(bookLoads)}`,
  );
  // The fake's published open order, moved onto the first NIFTY call it lists.
  const bookRows = loaded.body.orders.map((o) => [o.order_id, o.tradingsymbol, o.status]);
  assert.equal(bookRows.length, 1, JSON.stringify(bookRows));
  assert.equal(bookRows[0][0], '250122000612876');
  assert.match(bookRows[0][1], /^NIFTY\d{2}[A-Z]{3}\d+CE$/);
  assert.equal(bookRows[0][2], 'OPEN');
  tap.ok("the terminal's order sync loads the fake's order book through the front door");

  // Orders from the chain. First the trading socket is dropped and restored with a leg on the
  // ticket: orders are blocked while it is down and allowed again within 3 s of the reconnect.
  const atmStrike = (await atm.getByRole('rowheader').innerText()).replace(/\(ATM\)|,/g, '').trim();
  const ticket = chainPanel.getByRole('region', { name: 'Order ticket' });
  const blocked = page.getByRole('status').filter({ hasText: 'before placing orders' });
  const placeOne = ticket.getByRole('button', { name: 'Place 1 order' });
  await chainPanel.getByRole('button', { name: `Buy ${atmStrike} CE` }).click();
  await until('orders are allowed', 60000, async () => (await blocked.count()) === 0 && (await placeOne.isEnabled()));
  const reopened = await dropTradingSocket(page);
  await until('orders are blocked while the trading socket is down', 5000, async () => (await blocked.count()) === 1);
  const reconnectedAt = await reopened();
  await until('the ticket is enabled again after the reconnect', 30000, async () => placeOne.isEnabled());
  const recovered = Date.now() - reconnectedAt;
  assert.ok(recovered <= 3000, `the ticket was enabled ${recovered} ms after the reconnect`);
  tap.ok(`the trading socket dropped and restored: the ticket is enabled again ${recovered} ms after the reconnect`);

  // The broker's order feed dropped at the fake: the back end reconnects by itself and the page's
  // order gate, which follows the order feed, opens again within 10 s without a reload.
  const droppedAt = Date.now();
  const drop = await fetch(`${fakeUrl}/_fake/order_feed/drop`, { method: 'POST' });
  assert.equal(drop.status, 200);
  await until('orders are blocked while the order feed is down', 8000, async () => (await blocked.count()) === 1);
  await until('orders are allowed again after the order feed is back', 20000, async () => (await blocked.count()) === 0 && (await placeOne.isEnabled()));
  const reopenedAfter = Date.now() - droppedAt;
  assert.ok(reopenedAfter <= 10000, `the order gate opened ${reopenedAfter} ms after the order feed dropped`);
  tap.ok(`the order feed dropped at the fake and restored by the back end: orders allowed again ${reopenedAfter} ms after the drop`);

  // Buy the ATM call from the chain, then sell it back from the chain: both reach the fake in
  // Kotak's own segment code, sent by the page in the common vocabulary.
  const placeFromTicket = async () => {
    const reply = page.waitForResponse(
      (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/trading/orders',
    );
    await placeOne.click();
    const response = await reply;
    const sent = response.request().postDataJSON();
    const body = await response.json();
    assert.equal(response.status(), 200, JSON.stringify(body));
    assert.equal(body.data?.succeeded, 1, JSON.stringify(body));
    await ticket.getByRole('status').filter({ hasText: body.message || 'accepted' }).waitFor();
    await ticket.getByRole('button', { name: 'Close' }).click();
    return sent.orders[0];
  };
  const buy = await placeFromTicket();
  await chainPanel.getByRole('button', { name: `Sell ${atmStrike} CE` }).click();
  const sell = await placeFromTicket();
  assert.deepEqual([buy.exchange, sell.exchange], ['NFO', 'NFO']);
  const placed = await until('the fake receives both orders', 15000, async () => {
    const list = await (await fetch(`${fakeUrl}/_fake/orders`)).json();
    return list.length >= 2 ? list : undefined;
  });
  assert.deepEqual(
    placed.slice(-2).map((o) => [o.es, o.tt]),
    [['nse_fo', 'B'], ['nse_fo', 'S']],
    JSON.stringify(placed),
  );
  tap.ok(`a buy and its exit of NIFTY ${atmStrike} CE from the chain reach the fake (${placed.slice(-2).map((o) => o.ts).join(', ')})`);

  // A straddle from the chain: two orders the fake numbers and fills at its prices, shown in the
  // Orders tab and as positions.
  const placeStraddle = async (expectButton) => {
    await chainPanel.getByRole('button', { name: `Buy ${atmStrike} straddle` }).click();
    const reply = page.waitForResponse(
      (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/trading/orders',
    );
    await ticket.getByRole('button', { name: expectButton }).click();
    const body = await (await reply).json();
    const sent = await (await fetch(`${fakeUrl}/_fake/orders`)).json();
    return { body, legs: sent.slice(-2).map((o) => o.ts) };
  };
  const straddle = await placeStraddle('Place 2 orders');
  assert.equal(straddle.body.data?.succeeded, 2, JSON.stringify(straddle.body));
  const numbers = straddle.body.data.results.map((r) => r.order_id);
  assert.ok(numbers.every((n) => /^\d{15}$/.test(n)), JSON.stringify(numbers));
  await ticket.getByRole('status').filter({ hasText: '2 accepted, 0 failed or uncertain' }).waitFor();
  await ticket.getByRole('button', { name: 'Close' }).click();
  // The two legs are placed at once: the fake may take them in either order.
  const callSymbol = straddle.legs.find((s) => s.endsWith(`${atmStrike}CE`));
  const putSymbol = straddle.legs.find((s) => s.endsWith(`${atmStrike}PE`));
  assert.ok(callSymbol && putSymbol, JSON.stringify(straddle.legs));
  await page.getByRole('tab', { name: 'Orders' }).click();
  const ordersPanel = page.getByRole('tabpanel', { name: 'Orders' });
  for (const symbol of [callSymbol, putSymbol]) {
    await until(`the ${symbol} order COMPLETE in the Orders tab`, 20000, async () => {
      const rows = await ordersPanel.locator('tr').filter({ hasText: symbol }).allInnerTexts();
      return rows.some((t) => /\bBUY\b/.test(t) && /\bCOMPLETE\b/.test(t));
    });
  }
  await page.getByRole('tab', { name: 'Positions' }).click();
  const positionsPanel = page.getByRole('tabpanel', { name: 'Positions' });
  for (const symbol of [callSymbol, putSymbol]) {
    await until(`the ${symbol} position of 75 in the Positions tab`, 20000, async () => {
      const row = positionsPanel.locator('tr').filter({ hasText: symbol });
      return (await row.count()) === 1 && /\b75\b/.test(await row.innerText());
    });
  }
  await shoot(page, 'straddle');
  tap.ok(`a two-leg order from the chain (${callSymbol}, ${putSymbol}) is numbered and filled by the fake and shows in Orders and Positions`);

  // Answered the way Kotak's published sample answers (no order number), the same two orders are
  // uncertain, never accepted.
  assert.equal((await fetch(`${fakeUrl}/_fake/place?reply=published`, { method: 'POST' })).status, 200);
  const uncertain = await placeStraddle('Place 2 orders');
  assert.deepEqual(
    [uncertain.body.data?.succeeded, uncertain.body.data?.failed, uncertain.body.data?.results.map((r) => r.state)],
    [0, 2, ['unknown', 'unknown']],
    JSON.stringify(uncertain.body),
  );
  await ticket.getByText('0 accepted, 2 failed or uncertain', { exact: true }).waitFor();
  await ticket.getByRole('button', { name: 'Close' }).click();
  assert.equal((await fetch(`${fakeUrl}/_fake/place?reply=booked`, { method: 'POST' })).status, 200);
  tap.ok('two orders the fake answers without an order number are reported "0 accepted, 2 failed or uncertain"');

  // An exit the back end refuses with a reason is shown with that reason: the fake refuses the
  // exit of its carried NIFTY future in Kotak's envelope.
  const management = page.getByRole('region', { name: 'Management', exact: true });
  const exitFuture = management.getByRole('button', { name: /^Exit NIFTY\d\dJANFUT$/ });
  await exitFuture.waitFor();
  assert.equal((await fetch(`${fakeUrl}/_fake/place?reply=refused`, { method: 'POST' })).status, 200);
  const exitReply = page.waitForResponse(
    (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/trading/orders',
  );
  await exitFuture.click();
  const refused = await (await exitReply).json();
  assert.equal(refused.data?.failed, 1, JSON.stringify(refused));
  await page.getByText("Order price is outside the day's price band").first().waitFor();
  assert.equal(await page.getByText('could not be read').count(), 0, 'no unreadable-reply notice');
  assert.equal((await fetch(`${fakeUrl}/_fake/place?reply=booked`, { method: 'POST' })).status, 200);
  tap.ok("an exit the back end refuses is shown with its own reason (\"Order price is outside the day's price band\")");

  // Booked again, the fake's published position (moved onto NIFTY's first future, a contract it
  // lists and prices) is exited from its row like any other: the fake books the sell with an
  // order number.
  const exitBooked = page.waitForResponse(
    (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/trading/orders',
  );
  await exitFuture.click();
  const exited = await (await exitBooked).json();
  assert.equal(exited.data?.succeeded, 1, JSON.stringify(exited));
  assert.equal(exited.data?.failed, 0, JSON.stringify(exited));
  assert.equal(await page.getByText('could not be read').count(), 0, 'no unreadable-reply notice');
  tap.ok("the fake's sample position on NIFTY's first future is exited from its row with an order number");

  // The ATM call's Ticks chart (the terminal's Chart tab) draws the ticks the back end recorded
  // from the feed. The page asks for the Indian date; the Kotak back end keeps its tick days as
  // UTC days, so from 00:00 to 05:30 Indian time (18:30 to 24:00 UTC) the Indian date's day holds
  // none of the ticks recorded now: then the ticks are read for the UTC date through the route.
  await chainPanel.getByRole('button', { name: `Open ${atmStrike} CE chart` }).click();
  const chartTab = page.getByRole('tabpanel', { name: 'Chart' });
  await waitOrExplain(page, chartTab.getByRole('group', { name: 'Time frame' }), 30000, 'the chart', shoot);
  const ticksAsked = page.waitForRequest((r) => new URL(r.url()).pathname.startsWith('/api/market/chart/ticks/'));
  await chartTab.getByRole('button', { name: 'Ticks', exact: true }).click();
  const ticksUrl = new URL((await ticksAsked).url());
  const today = indianDate();
  const utcDate = new Date().toISOString().slice(0, 10);
  assert.equal(ticksUrl.searchParams.get('date'), today, 'the Ticks view asks for the Indian date');
  let tickCount;
  if (today === utcDate) {
    tickCount = await until(
      'the Ticks view to draw recorded ticks',
      30000,
      async () => {
        const text = await chartTab.getByText(/^\d+ ticks$/).innerText();
        const n = Number(text.split(' ')[0]);
        return n > 0 ? n : undefined;
      },
      async () => `; the chart shows: ${JSON.stringify((await chartTab.innerText()).slice(0, 400))}`,
    );
    assert.ok((await chartTab.locator('[data-testid="chart-canvas"] canvas').count()) > 0, 'the chart drew on a canvas');
  } else {
    tickCount = await until(
      `the ticks recorded for the UTC date ${utcDate}`,
      30000,
      async () => {
        const r = await api(`${ticksUrl.pathname}?date=${utcDate}`);
        return r.status === 200 && r.body.data?.length > 0 ? r.body.data.length : undefined;
      },
      async () => `; the route answers ${JSON.stringify((await api(`${ticksUrl.pathname}?date=${utcDate}`)).body).slice(0, 300)}`,
    );
  }
  assert.equal(await chartTab.getByText('malformed').count(), 0, 'no malformed-reply notice');
  await shoot(page, 'ticks');
  tap.ok(today === utcDate ? `the ATM call's Ticks chart draws ${tickCount} ticks the back end recorded` : `the ATM call's Ticks chart asks for ${today}; the back end recorded ${tickCount} ticks on its UTC day ${utcDate}`);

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
