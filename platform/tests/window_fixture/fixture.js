// Drives the window shell's bridge from inside a page and reports each step to the test.
(async function () {
  var b = window.__HALVEX__;
  if (!b) return;
  function report(step, extra) {
    var args = { step: step, label: b.label, href: location.pathname + location.search };
    Object.assign(args, extra || {});
    return b.invoke('report', args);
  }
  if (b.label === 'main') {
    await b.listen('ping', function (p) {
      report('pong', { payload: p });
    });
    var ch = b.channel(function (m) {
      report('channel', { payload: m });
    });
    var api = await report('loaded', { onEvent: { __channel: ch.id } });
    // The local API is plain HTTP and WebSocket on loopback, reached from this page's origin.
    try {
      var r = await fetch('http://127.0.0.1:' + api.port + '/api/ping', { headers: { 'x-halvex-session': 't' } });
      await report('fetched', { status: r.status, body: await r.text() });
    } catch (e) {
      await report('fetched', { error: String(e) });
    }
    // Any other address is outside the pages' content-security policy.
    var violation = new Promise(function (resolve) {
      document.addEventListener('securitypolicyviolation', function (ev) {
        resolve(ev.effectiveDirective);
      });
    });
    var outcome;
    try {
      await fetch('http://localhost:' + api.port + '/api/ping');
      outcome = 'fetched';
    } catch (e) {
      outcome = e.name;
    }
    await report('outside', { error: outcome, directive: await violation });
    await new Promise(function (resolve) {
      var ws = new WebSocket('ws://127.0.0.1:' + api.port + '/ws/market?session=t');
      ws.onmessage = function (ev) {
        report('socket', { data: ev.data }).then(resolve);
        ws.close();
      };
      ws.onerror = function () {
        report('socket', { error: 'failed' }).then(resolve);
      };
    });
    try {
      await b.invoke('plugin:window|close');
    } catch (e) {
      await report('refused', { error: e.message });
    }
    try {
      await b.createWindow('chart-1', { url: '/chart-window?x=1', title: 'Chart', width: 800, height: 600 });
      await report('created');
    } catch (e) {
      await report('create failed', { error: e.message });
    }
  } else {
    await report('loaded');
    await b.emitTo('main', 'ping', { from: b.label });
  }
})();
