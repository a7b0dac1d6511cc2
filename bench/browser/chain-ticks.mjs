// Browser benchmark of the option chain under a tick burst: the program (browser mode, fresh
// application-data folders) logged in to `fake-kite --market` with the market's own stream slowed
// to once an hour, so that every price comes from this script. For each rate it pushes ticks for
// every leg of the nearest NIFTY expiry's chain through the fake's tick route for a while, each
// tick a price its instrument never had before, and measures from outside:
//   - the delay from a tick leaving for the fake to the chain's DOM cell showing that price or a
//     later one of the same instrument (p50, p99, max), over the legs the chain shows, split at
//     the moment this script sees the tick's `option_chain_delta` frame reach the page's socket:
//     the delay up to there (the fake, the back end, the relay: `socket_delay`) and from there to
//     the cell (the page: `page_delay`);
//   - how long after the burst's last tick each shown cell takes to show its instrument's last
//     price, and how long the chain keeps changing after the burst;
//   - the renderer's main-thread busy time (Chromium's TaskDuration) per second of wall time, and
//     the renderer processes' CPU from /proc, in all and by thread (the page's main thread, the
//     market socket's worker, the rest);
//   - long tasks (over 50 ms) reported by the page.
// It is a measurement, not a test: it prints one JSON line per rate and a table, and fails only
// when it cannot run.
//
// Usage: node bench/browser/chain-ticks.mjs [path/to/halvex-zurove] [rates=50,200,1000] [seconds=20]
//   (fake-kite is taken from the program's folder; CHROMIUM overrides /usr/bin/chromium)
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  launchChromium,
  logInToFakeKite,
  nthAddress,
  printProgramOutput,
  startFakeKite,
  startProgram,
  stopFakeKite,
  stopProgram,
} from '../../app/tests/browser/harness.mjs';

const rates = (process.argv[3] ?? '50,200,1000').split(',').map(Number);
const seconds = Number(process.argv[4] ?? 20);
const home = mkdtempSync(join(tmpdir(), 'halvex-chain-bench-'));
const profile = join(home, 'chromium');
const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// CPU seconds (user + system) of this benchmark's Chromium renderer processes, in all and by
// thread: the page's main thread, the socket's worker, and the rest (I/O, compositor, pools).
function rendererCpuSeconds() {
  const tick = 100; // USER_HZ on Linux
  const cpu = { total: 0, main: 0, worker: 0, other: 0 };
  const seconds = (stat) => {
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / tick;
  };
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let cmd;
    try {
      cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      continue;
    }
    if (!cmd.includes('--type=renderer') || !cmd.includes(profile)) continue;
    try {
      cpu.total += seconds(readFileSync(`/proc/${pid}/stat`, 'utf8'));
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        const name = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
        const s = seconds(readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8'));
        if (tid === pid) cpu.main += s;
        else if (name.startsWith('DedicatedWorker')) cpu.worker += s;
        else cpu.other += s;
      }
    } catch {
      // The process (or a thread) ended meanwhile.
    }
  }
  return cpu;
}

async function pushTicks(rest, ticks) {
  const r = await fetch(`${rest}/_fake/ticker/ticks`, { method: 'POST', body: JSON.stringify(ticks) });
  if (!r.ok) throw new Error(`tick route answered ${r.status}: ${await r.text()}`);
}

// Records, in the page, every change of a shown LTP cell: [time, "strike|type", text].
function watchChain() {
  const table = document.querySelector('table[aria-label="Option chain NIFTY"]');
  const log = [];
  const last = new Map();
  const scan = () => {
    const t = performance.timeOrigin + performance.now();
    for (const tr of table.querySelectorAll('tbody tr')) {
      const strike = tr.querySelector('th.strike-col')?.firstChild?.textContent?.trim();
      const cells = tr.querySelectorAll('td.num:not(.chain-actions)');
      ['CE', 'PE'].forEach((type, i) => {
        const key = `${strike}|${type}`;
        const text = cells[i]?.textContent ?? '';
        if (last.get(key) !== text) {
          last.set(key, text);
          log.push([t, key, text]);
        }
      });
    }
  };
  scan();
  new MutationObserver(scan).observe(table, { subtree: true, childList: true, characterData: true });
  const long = [];
  new PerformanceObserver((list) => list.getEntries().forEach((e) => long.push(e.duration))).observe({ type: 'longtask' });
  window.__chainBench = { log, long };
}

async function burst(page, cdp, rest, legs, rate, counter) {
  await page.evaluate(() => {
    window.__chainBench.log.length = 0;
    window.__chainBench.long.length = 0;
  });
  const sent = new Map(); // token -> [[time, price], ...]
  const metric = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  envelopes.clear();
  arrivals.clear();
  const task0 = await metric();
  const cpu0 = rendererCpuSeconds();
  const start = now();
  const total = Math.round(rate * seconds);
  let done = 0;
  let next = 0;
  while (done < total) {
    const due = Math.min(total, Math.floor(((now() - start) * rate) / 1000) + 1);
    if (due > done) {
      const ticks = [];
      const at = now();
      for (; done < due; done++) {
        const token = legs[next++ % legs.length];
        const k = (counter.get(token) ?? 0) + 1;
        counter.set(token, k);
        const price = Math.round((100 + k * 0.05) * 100) / 100;
        ticks.push({ token, last_price: price });
        if (!sent.has(token)) sent.set(token, []);
        sent.get(token).push([at, price]);
      }
      await pushTicks(rest, ticks);
    }
    await sleep(5);
  }
  const end = now();
  const wall = (end - start) / 1000;
  const busy = (await metric()) - task0;
  const cpu1 = rendererCpuSeconds();
  const cpu = Object.fromEntries(Object.keys(cpu1).map((k) => [k, cpu1[k] - cpu0[k]]));
  const perSecond = Object.fromEntries([...envelopes].map(([k, v]) => [k, Math.round(v / wall)]));
  await sleep(3000);
  const { log, long } = await page.evaluate(() => window.__chainBench);
  return { sent, log, long, end, wall, busy, cpu, perSecond };
}

function analyse(rate, legInfo, r) {
  // Per shown cell: the times its text changed, with the price it showed.
  const shown = new Map();
  for (const [t, key, text] of r.log) {
    if (!shown.has(key)) shown.set(key, []);
    shown.get(key).push([t, Number(text.replace(/,/g, ''))]);
  }
  const delays = [];
  const socketDelays = [];
  const pageDelays = [];
  let missed = 0;
  let settle = 0;
  for (const [token, ticks] of r.sent) {
    const { strike, type } = legInfo.get(token);
    const seen = shown.get(`${strike}|${type}`);
    if (!seen) continue; // a leg the chain does not show
    for (const [at, price] of ticks) {
      const arrived = arrivals.get(`${token}|${price}`);
      if (arrived !== undefined) socketDelays.push(arrived - at);
      const hit = seen.find(([t, p]) => p >= price - 1e-9 && t >= at - 5);
      if (hit) delays.push(hit[0] - at);
      else missed++;
      if (hit && arrived !== undefined) pageDelays.push(hit[0] - arrived);
    }
    const [, lastPrice] = ticks.at(-1);
    const final = seen.find(([, p]) => Math.abs(p - lastPrice) < 1e-9);
    settle = Math.max(settle, final ? final[0] - r.end : Infinity);
  }
  delays.sort((a, b) => a - b);
  socketDelays.sort((a, b) => a - b);
  pageDelays.sort((a, b) => a - b);
  const lastChange = r.log.length > 0 ? Math.max(...r.log.map(([t]) => t)) - r.end : 0;
  return {
    rate,
    seconds,
    ticks_sent: [...r.sent.values()].reduce((n, l) => n + l.length, 0),
    ticks_measured: delays.length,
    ticks_never_shown: missed,
    delay_p50_ms: Math.round(quantile(delays, 0.5)),
    delay_p99_ms: Math.round(quantile(delays, 0.99)),
    delay_max_ms: Math.round(delays.at(-1) ?? NaN),
    socket_delay_p50_ms: Math.round(quantile(socketDelays, 0.5)),
    socket_delay_p99_ms: Math.round(quantile(socketDelays, 0.99)),
    page_delay_p50_ms: Math.round(quantile(pageDelays, 0.5)),
    page_delay_p99_ms: Math.round(quantile(pageDelays, 0.99)),
    last_price_shown_after_end_ms: Math.round(settle),
    chain_changing_after_end_ms: Math.max(0, Math.round(lastChange)),
    renderer_main_thread_busy_pct: Math.round((100 * r.busy) / r.wall),
    renderer_cpu_pct: Math.round((100 * r.cpu.total) / r.wall),
    renderer_threads_cpu_pct: Object.fromEntries(
      ['main', 'worker', 'other'].map((k) => [k, Math.round((100 * r.cpu[k]) / r.wall)]),
    ),
    long_tasks_over_50ms: r.long.length,
    longest_task_ms: Math.round(Math.max(0, ...r.long)),
    envelopes_per_s: r.perSecond,
  };
}

// Envelopes the page's market socket received, by event name (since the last burst began).
const envelopes = new Map();
// When each chain price reached the page's socket ("token|price" -> time), as this script sees
// the frame: the delay up to here is the back end's and the relay's, the rest the page's.
const arrivals = new Map();

let kite;
let run;
let context;
let status = 0;
process.on('exit', () => {
  run?.child.kill('SIGKILL');
  kite?.child.kill('SIGKILL');
});
try {
  kite = startFakeKite(['--market', '--tick-period', '3600000']);
  const { rest, ticker } = await kite.urls;
  run = startProgram(home, { HALVEX_KITE_API_URL: rest, HALVEX_KITE_LOGIN_URL: rest, HALVEX_KITE_TICKER_URL: ticker });
  const first = await nthAddress(run, 1);
  context = await launchChromium(profile);
  context.setDefaultTimeout(30000);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(first);
  await page.getByText('Choose a broker and enter your API credentials to get started.').waitFor();
  // The chain's legs as the page receives them: the market stream's chain snapshot of NIFTY.
  let snapshot = null;
  page.on('websocket', (ws) => {
    if (new URL(ws.url()).pathname !== '/ws/market') return;
    ws.on('framereceived', (f) => {
      if (typeof f.payload !== 'string') return;
      const name = /"event":"([a-z_]+)"/.exec(f.payload)?.[1] ?? '?';
      envelopes.set(name, (envelopes.get(name) ?? 0) + 1);
      if (name === 'option_chain_delta') {
        const id = /"instrument_id":(\d+)/.exec(f.payload)?.[1];
        const price = /"price":([-0-9.e]+)/.exec(f.payload)?.[1];
        if (id && price) arrivals.set(`${id}|${Number(price)}`, now());
        return;
      }
      if (!f.payload.includes('option_chain_snapshot')) return;
      const m = JSON.parse(f.payload);
      if (m.event === 'option_chain_snapshot' && m.data?.index === 'NIFTY') snapshot = m.data;
    });
  });
  await logInToFakeKite(page, context, run, first);
  // The market streams nothing by itself now: the NIFTY and BANKNIFTY spots (Kite's index tokens,
  // at the model's bases) and one price for every leg come from here, until the chain shows.
  const chain = page.getByRole('table', { name: 'Option chain NIFTY' });
  const atmRow = chain.locator('tr[aria-current="true"]');
  const options = new Map(); // token -> {strike, type}
  const end = Date.now() + 90000;
  while ((await atmRow.count()) === 0 || options.size === 0) {
    if (Date.now() > end) throw new Error(`the NIFTY chain did not show (snapshot ${snapshot ? 'seen' : 'not seen'})`);
    for (const row of snapshot?.rows ?? []) {
      if (Number.isInteger(row.ce_id)) options.set(row.ce_id, { strike: row.strike, type: 'CE' });
      if (Number.isInteger(row.pe_id)) options.set(row.pe_id, { strike: row.strike, type: 'PE' });
    }
    const ticks = [
      { token: 256265, last_price: 24000 },
      { token: 260105, last_price: 52000 },
      ...[...options.keys()].map((token) => ({ token, last_price: 100 })),
    ];
    await pushTicks(rest, ticks);
    await sleep(500);
  }
  const legs = [...options.keys()];
  const counter = new Map();
  await sleep(2000);
  // BENCH_SCREENSHOT=<file> saves the page before the first burst, with the chain's box scrolled
  // to a fixed place (a row part-way under the sticky header), so that the pictures of two runs
  // differ only where the page shows the time (compare them with compare-screens.mjs).
  if (process.env.BENCH_SCREENSHOT) {
    await page.evaluate(() => {
      document.querySelector('.chain-box > .table-scroll').scrollTop = 137;
    });
    await sleep(300);
    await page.screenshot({ path: process.env.BENCH_SCREENSHOT });
  }
  await page.evaluate(watchChain);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');

  const results = [];
  // BENCH_PROFILE=<file> records a CPU profile of the page over the last burst.
  const profileFile = process.env.BENCH_PROFILE ?? '';
  // BENCH_TRACE=<file> records a timeline trace of the page over the last burst.
  const traceFile = process.env.BENCH_TRACE ?? '';
  for (const rate of rates) {
    const profiling = profileFile && rate === rates.at(-1);
    if (profiling) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.start');
    }
    const tracing = traceFile && rate === rates.at(-1);
    const events = [];
    if (tracing) {
      cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
      // The sampling profiler's chunks cover every thread of the renderer, the socket's worker too.
      const categories = 'devtools.timeline,v8,disabled-by-default-v8.cpu_profiler,disabled-by-default-devtools.timeline';
      await cdp.send('Tracing.start', { categories, transferMode: 'ReportEvents' });
    }
    const r = await burst(page, cdp, rest, legs, rate, counter);
    if (profiling) writeFileSync(profileFile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
    if (tracing) {
      const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
      await cdp.send('Tracing.end');
      await done;
      writeFileSync(traceFile, JSON.stringify(events));
    }
    const row = analyse(rate, options, r);
    row.legs = legs.length;
    console.log(JSON.stringify(row));
    results.push(row);
    await sleep(2000);
  }
  console.table(results);
} catch (e) {
  status = 1;
  console.error(e?.stack ?? e);
  printProgramOutput(run);
} finally {
  await context?.close().catch(() => {});
  if (run) await stopProgram(run);
  await stopFakeKite(kite);
  rmSync(home, { recursive: true, force: true });
}
process.exit(status);
