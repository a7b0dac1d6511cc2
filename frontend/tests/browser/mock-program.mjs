// A stand-in for the desktop program in browser mode, for screenshots of the built page before
// the C++ side exists: serves dist/ with the bridge shim injected, answers the desktop commands,
// and runs a small local API (session gate, CORS, the routes the page reads, both streams) with
// a fake Kite login page. Loopback only. Not shipped, not a test of the real program.
import { createHash, randomUUID } from 'node:crypto';
import { readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const dist = join(here, '..', '..', 'dist');
const shim = readFileSync(join(here, '..', 'bridge-mock', 'bridge.js'));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.wav': 'audio/wav',
};

const FIELDS = {
  zerodha: ['api_key', 'api_secret'],
  kotak: ['consumer_key', 'mobile_number', 'ucc', 'totp_secret', 'mpin'],
  dhan: ['client_id', 'pin', 'totp_secret'],
  fyers: ['app_id', 'app_secret', 'client_id', 'redirect_uri'],
};
const PUBLIC = { zerodha: ['api_key'], kotak: ['mobile_number', 'ucc'], dhan: ['client_id'], fyers: ['app_id', 'client_id', 'redirect_uri'] };

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function send(res, status, body, headers = {}) {
  const text = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': typeof body === 'object' && !Buffer.isBuffer(body) ? 'application/json' : 'text/plain', ...headers });
  res.end(text);
}

// --- minimal WebSocket server side (text frames out, close handling in) ---
function wsFrame(text) {
  const payload = Buffer.from(text);
  const head = payload.length < 126 ? Buffer.from([0x81, payload.length]) : Buffer.from([0x81, 126, payload.length >> 8, payload.length & 255]);
  return Buffer.concat([head, payload]);
}
function acceptSocket(req, socket) {
  const key = req.headers['sec-websocket-key'];
  const accept = createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  const envelope = (event, data) => wsFrame(JSON.stringify({ event, data, ts: new Date().toISOString() }));
  const timer = setInterval(() => socket.write(envelope('heartbeat', {})), 10_000);
  socket.on('data', (buf) => {
    if ((buf[0] & 0x0f) === 0x8) socket.end();
  });
  socket.on('close', () => clearInterval(timer));
  socket.on('error', () => clearInterval(timer));
  return envelope;
}

export async function startMockProgram() {
  const state = {
    profiles: {}, // broker -> credentials (kept only in this test process's memory)
    active: null,
    token: randomUUID().replace(/-/g, '') + randomUUID().replace(/-/g, ''),
    apiUp: false,
    backendError: null,
    loggedIn: false,
    marketLoggedIn: true,
    masterExists: true,
    loginUrls: [],
    loginState: null,
  };

  const api = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const cors = {
      'Access-Control-Allow-Origin': req.headers.origin ?? '*',
      'Access-Control-Allow-Headers': 'content-type, x-halvex-session',
      'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE',
    };
    if (url.pathname.startsWith('/mock-kite/')) return kitePages(url, res);
    if (url.pathname === '/api/auth/kite/callback') {
      if (url.searchParams.get('state') !== state.loginState) return send(res, 400, { success: false, error: 'Invalid or expired login callback; start a fresh login' });
      state.loggedIn = true;
      state.loginState = null;
      return send(res, 200, '<!doctype html><title>Kite login complete</title><h1>Kite login complete</h1>', { 'Content-Type': 'text/html' });
    }
    if (req.method === 'OPTIONS') return send(res, 204, '', cors);
    if (!state.apiUp) return req.socket.destroy();
    if (req.headers['x-halvex-session'] !== state.token) return send(res, 401, '', cors);
    const reply = (status, body) => send(res, status, body, cors);
    const credsOk = Boolean(state.profiles[state.active]);
    switch (`${req.method} ${url.pathname}`) {
      case 'GET /api/session':
        return reply(200, {
          credentials_configured: credsOk,
          logged_in: state.loggedIn,
          restoring_session: false,
          updates_enabled: true,
          user_id: state.loggedIn ? 'ZX1234' : null,
          user_name: state.loggedIn ? 'Test User' : null,
          success: true,
          broker: state.active,
        });
      case 'POST /api/auth/kite/login':
        state.loginState = createHash('sha256').update(randomUUID()).digest('hex');
        return reply(200, { login_url: `http://127.0.0.1:${api.address().port}/mock-kite/connect/login?v=3&api_key=${state.profiles.zerodha?.api_key}&state=${state.loginState}`, state: state.loginState });
      case 'POST /api/auth/kite/logout':
        state.loggedIn = false;
        return reply(200, { success: true });
      case 'GET /api/market/status':
        return reply(200, { logged_in: state.loggedIn && state.marketLoggedIn, ws_connected: state.loggedIn });
      case 'GET /api/market/master/status':
        return reply(200, { exists: state.masterExists });
      case 'GET /api/market/master/progress':
        return reply(200, { running: false, stage: state.masterExists ? 'done' : 'idle', percent: state.masterExists ? 100 : 0, message: '' });
      case 'GET /api/market/option-chain':
        return reply(200, { underlyings: [{ key: 'NIFTY' }, { key: 'BANKNIFTY' }], selection: { underlying: 'NIFTY', expiry: '2026-12-17', exchange: 'NFO', lot_size: 65 }, expiries: ['2026-12-17', '2026-12-24'] });
      case 'GET /api/trading/account':
        return reply(200, { success: true, account_type: 'client', user_id: 'ZX1234', account: { user_id: 'ZX1234' } });
      case 'GET /api/trading/health':
        return reply(200, { success: true, logged_in: state.loggedIn, ws_connected: state.loggedIn, positions_synced: true, error: null, connected: state.loggedIn, snapshot_mode: 'stream' });
      default:
        return reply(404, { success: false, error: `No route for ${url.pathname}` });
    }
  });
  api.on('upgrade', (req, socket) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (!state.apiUp || url.searchParams.get('session') !== state.token) return socket.destroy();
    const envelope = acceptSocket(req, socket);
    if (url.pathname === '/ws/market') {
      socket.write(envelope('connection_status', { connected: state.loggedIn, status: state.loggedIn ? 'Connected' : 'Disconnected' }));
    } else {
      socket.write(envelope('connection_status', { connected: state.loggedIn, status: state.loggedIn ? 'Connected' : 'Disconnected' }));
      socket.write(envelope('orders_snapshot', []));
      socket.write(envelope('position', { positions: [], revision: 1 }));
      socket.write(envelope('sync_status', { synced: true, synchronizing: false, error: '' }));
    }
    socket.write(envelope('heartbeat', {}));
  });

  function kitePages(url, res) {
    if (url.pathname === '/mock-kite/connect/login') {
      const st = url.searchParams.get('state') ?? '';
      return send(res, 200, `<!doctype html><title>Kite Connect (fake)</title><body style="font-family:sans-serif;padding:2rem"><h1>Fake Kite login</h1><a id="login" href="/api/auth/kite/callback?request_token=rt1&status=success&state=${st}">Login</a></body>`, { 'Content-Type': 'text/html' });
    }
    return send(res, 404, 'not found');
  }

  const commands = {
    broker_info: () => ({
      active: state.active,
      profiles: Object.keys(FIELDS).map((b) => ({ broker: b, status: state.profiles[b] ? 'saved' : 'missing' })),
      selection_error: null,
      connection: state.active && state.profiles[state.active] ? { port: api.address().port, token: state.token } : null,
    }),
    broker_edit_info: ({ broker }) => {
      const p = state.profiles[broker];
      if (!p) throw new Error('No saved credentials for this broker');
      return { values: Object.fromEntries(PUBLIC[broker].map((k) => [k, p[k]])), saved_fields: FIELDS[broker] };
    },
    broker_save: ({ credentials }) => {
      const { broker, ...fields } = credentials;
      const merged = { ...(state.profiles[broker] ?? {}) };
      for (const [k, v] of Object.entries(fields)) if (v !== '') merged[k] = v;
      if (broker === 'zerodha' && !FIELDS.zerodha.every((k) => merged[k] && !/\s/.test(merged[k]))) {
        throw new Error('Enter a valid Kite API key and secret.');
      }
      state.profiles[broker] = merged;
      if (state.active && state.active !== broker) return false;
      state.active = broker;
      return { __restart: true, value: true };
    },
    broker_select: ({ broker }) => {
      if (!state.profiles[broker]) throw new Error('Save credentials for this broker first.');
      if (state.active === broker) return null;
      state.active = broker;
      return { __restart: true, value: null };
    },
    backend_retry: () => null,
    backend_get_status: () => ({ error: state.backendError }),
    open_kite_login: ({ url }) => {
      state.loginUrls.push(url);
      return null;
    },
  };

  const page = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/__halvex/bridge.js') return send(res, 200, shim, { 'Content-Type': 'text/javascript' });
    if (url.pathname === '/__mock/invoke' && req.method === 'POST') {
      const { cmd, args } = JSON.parse(await readBody(req));
      try {
        const handler = commands[cmd];
        if (!handler) throw new Error(`Unknown command ${cmd}`);
        const out = handler(args);
        if (out && out.__restart) return send(res, 200, { ok: true, value: out.value, restart: true });
        return send(res, 200, { ok: true, value: out ?? null });
      } catch (err) {
        return send(res, 200, { ok: false, error: err.message });
      }
    }
    const file = normalize(join(dist, decodeURIComponent(url.pathname)));
    if (file.startsWith(dist) && existsSync(file) && extname(file)) {
      return send(res, 200, readFileSync(file), { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    }
    const html = readFileSync(join(dist, 'index.html'), 'utf8').replace('<head>', '<head><script src="/__halvex/bridge.js"></script>');
    return send(res, 200, html, { 'Content-Type': 'text/html; charset=utf-8' });
  });

  await new Promise((r) => api.listen(0, '127.0.0.1', r));
  await new Promise((r) => page.listen(0, '127.0.0.1', r));
  return {
    state,
    pageUrl: `http://127.0.0.1:${page.address().port}/`,
    close: () => {
      api.closeAllConnections?.();
      page.closeAllConnections?.();
      api.close();
      page.close();
    },
  };
}
