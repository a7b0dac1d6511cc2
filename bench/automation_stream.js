// The market-stream frames of bench_automation_stream, one JSON text per line, parsed with
// JSON.parse and applied to Maps the way the web front end consumes the stream: the last price
// by instrument id, the spot by index, the chain snapshots by index and expiry. Prints one JSON
// line: {"events_per_second", "events", "seconds", "ticks"}.
//
// Usage: node automation_stream.js <frames file> [seconds, default 3] [reading time, RFC 3339]
'use strict';

const fs = require('fs');

function main() {
  const [file, secondsArg, nowArg] = process.argv.slice(2);
  if (!file) {
    process.stderr.write('usage: node automation_stream.js <frames file> [seconds] [now]\n');
    process.exit(2);
  }
  const seconds = Number(secondsArg || 3);
  const now = nowArg ? Date.parse(nowArg) : Date.now();
  const frames = fs.readFileSync(file, 'utf8').split('\n').filter((line) => line.length > 0);

  const prices = new Map();
  const spots = new Map();
  const chains = new Map();
  const apply = (text) => {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message === null || typeof message !== 'object' || typeof message.event !== 'string') {
      return;
    }
    const data = message.data;
    switch (message.event) {
      case 'market_data': {
        const id = Number(data?.instrument_id);
        const price = data?.price;
        const age = now - Date.parse(message.ts);
        if (!Number.isSafeInteger(id) || id < 1 || id > 4294967295) return;
        if (typeof price !== 'number' || !Number.isFinite(price) || price <= 0) return;
        if (!(age >= 0 && age <= 1000)) return;
        prices.set(String(id), { price, at: now });
        return;
      }
      case 'spot_update':
        if (typeof data?.index === 'string' && typeof data.spot === 'number' && data.spot > 0) {
          spots.set(data.index.toUpperCase(), { price: data.spot, at: now });
        }
        return;
      case 'option_chain_snapshot':
      case 'atm_strike_update': {
        if (typeof data?.index !== 'string' || typeof data.expiry !== 'string') return;
        const key = `${data.index.toUpperCase()}|${data.expiry}`;
        if (Array.isArray(data.rows)) {
          chains.set(key, data);
        } else if (chains.has(key)) {
          chains.get(key).atm_strike = data.atm_strike ?? null;
        }
        return;
      }
      default:
        return;
    }
  };

  // Warm-up, so the JIT has compiled the path before timing starts.
  const warmEnd = process.hrtime.bigint() + 500000000n;
  while (process.hrtime.bigint() < warmEnd) for (const f of frames) apply(f);

  let events = 0;
  const start = process.hrtime.bigint();
  const budget = BigInt(Math.round(seconds * 1e9));
  let elapsed = 0n;
  while (elapsed < budget) {
    for (const f of frames) apply(f);
    events += frames.length;
    elapsed = process.hrtime.bigint() - start;
  }
  const secs = Number(elapsed) / 1e9;
  process.stdout.write(
    JSON.stringify({ events_per_second: events / secs, events, seconds: secs, ticks: prices.size }) +
      '\n',
  );
}

main();
