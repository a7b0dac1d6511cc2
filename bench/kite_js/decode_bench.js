// Decodes one Kite ticker message with the broker's own JavaScript client (kiteconnect's
// KiteTicker.parseBinary) in a loop and prints one JSON line:
//   {"messages_per_second", "ticks_per_second", "messages", "seconds", "ticks": [...]}
// where "ticks" is one decoding of the message with dates as Unix seconds, so the caller can
// check that both decoders read the same values.
//
// Usage: node decode_bench.js <message file> [seconds, default 3]
'use strict';

const fs = require('fs');
const { KiteTicker } = require('kiteconnect');

function main() {
  const [file, secondsArg] = process.argv.slice(2);
  if (!file) {
    process.stderr.write('usage: node decode_bench.js <message file> [seconds]\n');
    process.exit(2);
  }
  const seconds = Number(secondsArg || 3);
  const bytes = fs.readFileSync(file);
  // The client receives ArrayBuffers from its socket; give it one of exactly the message.
  const message = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);

  // Constructing the ticker opens no connection; parseBinary is its public decoder.
  const ticker = new KiteTicker({ api_key: 'bench', access_token: 'bench', reconnect: false });

  const first = ticker.parseBinary(message);

  // Warm-up, so the JIT has compiled the parser before timing starts.
  const warmEnd = process.hrtime.bigint() + 500000000n;
  while (process.hrtime.bigint() < warmEnd) ticker.parseBinary(message);

  let messages = 0;
  let ticks = 0;
  let sink = 0;
  const start = process.hrtime.bigint();
  const budget = BigInt(Math.round(seconds * 1e9));
  let elapsed = 0n;
  while (elapsed < budget) {
    for (let i = 0; i < 16; ++i) {
      const decoded = ticker.parseBinary(message);
      ticks += decoded.length;
      sink += decoded[decoded.length - 1].last_price;
    }
    messages += 16;
    elapsed = process.hrtime.bigint() - start;
  }
  const secs = Number(elapsed) / 1e9;

  const plain = first.map((t) => {
    const out = { ...t };
    for (const key of ['last_trade_time', 'exchange_timestamp']) {
      if (out[key] instanceof Date) out[key] = Math.round(out[key].getTime() / 1000);
    }
    return out;
  });
  process.stdout.write(
    JSON.stringify({
      messages_per_second: messages / secs,
      ticks_per_second: ticks / secs,
      messages,
      seconds: secs,
      sink: Number.isFinite(sink) ? 1 : 0,
      ticks: plain,
    }) + '\n',
  );
}

main();
