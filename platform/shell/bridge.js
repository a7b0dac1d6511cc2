// The shell bridge: defines window.__HALVEX__ for the pages of the embedded front end, before any
// page script runs. The same script runs in both shells; only the transport differs:
//   - window shell: window.__HALVEX_INIT__ = {transport: "webkit", label} is set just before this
//     script; texts go out through the "halvex" WebKit message handler and come back through
//     window.__HALVEX_RECV__(text);
//   - browser shell: the token and label arrive in the page address (?hz_token=...&hz_label=...)
//     on first load and are kept in sessionStorage; texts go over a WebSocket to
//     /__halvex/bridge on the page's own origin.
(function () {
  'use strict';
  if (window.__HALVEX__) return;

  var init = window.__HALVEX_INIT__ || null;
  try {
    delete window.__HALVEX_INIT__;
  } catch (e) {
    window.__HALVEX_INIT__ = undefined;
  }

  var label = null;
  var token = null;
  var transport = null;

  if (init && init.transport === 'webkit') {
    if (!window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.halvex) {
      return;
    }
    transport = 'webkit';
    label = String(init.label);
  } else {
    var params = new URLSearchParams(window.location.search);
    var store = null;
    try {
      store = window.sessionStorage;
    } catch (e) {
      store = null;
    }
    token = params.get('hz_token');
    label = params.get('hz_label');
    if (token && label) {
      if (store) {
        try {
          store.setItem('hz_token', token);
          store.setItem('hz_label', label);
        } catch (e) {
          /* storage full or refused: the address still works for this load */
        }
      }
      // Keep the token out of the address bar, the history and any referrer.
      params.delete('hz_token');
      params.delete('hz_label');
      var query = params.toString();
      window.history.replaceState(
        window.history.state,
        '',
        window.location.pathname + (query ? '?' + query : '') + window.location.hash,
      );
    } else if (store) {
      token = store.getItem('hz_token');
      label = store.getItem('hz_label');
    }
    if (!token || !label) return;  // not opened by the shell: behave as a plain page
    transport = 'socket';
  }

  var nextId = 1;
  var pending = new Map();   // request id -> {resolve, reject}
  var listeners = new Map(); // event -> Set of handlers
  var channels = new Map();  // channel id -> callback
  var nextChannel = 1;

  // --- transport

  var socket = null;
  var queue = [];
  var lost = false;

  function deliverText(text) {
    var msg;
    try {
      msg = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    if (msg.kind === 'reply') {
      var p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      if (msg.ok) p.resolve(msg.value);
      else p.reject(new Error(typeof msg.error === 'string' ? msg.error : String(msg.error)));
    } else if (msg.kind === 'event') {
      var set = listeners.get(msg.event);
      if (!set) return;
      Array.from(set).forEach(function (h) {
        try {
          h(msg.payload);
        } catch (e) {
          setTimeout(function () {
            throw e;
          });
        }
      });
    } else if (msg.kind === 'channel') {
      var cb = channels.get(msg.channel);
      if (cb) cb(msg.payload);
    } else if (msg.kind === 'zoom') {
      document.documentElement.style.zoom = String(msg.factor);
    } else if (msg.kind === 'focus') {
      window.focus();
    }
  }

  function failPending(text) {
    pending.forEach(function (p) {
      p.reject(new Error(text));
    });
    pending.clear();
  }

  function connect(reloadOnOpen) {
    var scheme = window.location.protocol === 'https:' ? 'wss://' : 'ws://';
    var url =
      scheme + window.location.host + '/__halvex/bridge?token=' + encodeURIComponent(token) +
      '&label=' + encodeURIComponent(label);
    var ws = new WebSocket(url);
    ws.onopen = function () {
      if (reloadOnOpen) {
        // The program was started again: this page belongs to the old process.
        window.location.reload();
        return;
      }
      socket = ws;
      var waiting = queue;
      queue = [];
      waiting.forEach(function (t) {
        ws.send(t);
      });
      // Subscriptions made before the socket opened were queued above.
    };
    ws.onmessage = function (ev) {
      if (typeof ev.data === 'string') deliverText(ev.data);
    };
    ws.onclose = function () {
      var wasOpen = socket === ws;
      socket = null;
      if (wasOpen || !reloadOnOpen) {
        lost = true;
        failPending('The connection to Halvex Zurove was lost.');
      }
      // Try again, so that a restarted program takes this page back.
      setTimeout(function () {
        connect(true);
      }, 1000);
    };
  }

  function sendText(text) {
    if (transport === 'webkit') {
      window.webkit.messageHandlers.halvex.postMessage(text);
    } else if (socket && socket.readyState === 1) {
      socket.send(text);
    } else if (!lost) {
      queue.push(text);
    } else {
      return false;
    }
    return true;
  }

  function send(msg) {
    return sendText(JSON.stringify(msg));
  }

  function request(msg) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      msg.id = id;
      pending.set(id, { resolve: resolve, reject: reject });
      if (!send(msg)) {
        pending.delete(id);
        reject(new Error('The connection to Halvex Zurove was lost.'));
      }
    });
  }

  if (transport === 'webkit') {
    Object.defineProperty(window, '__HALVEX_RECV__', {
      value: deliverText,
      writable: false,
      configurable: false,
    });
  } else {
    connect(false);
  }

  // --- the API

  var bridge = {
    label: label,
    invoke: function (cmd, args) {
      return request({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args });
    },
    channel: function (onMessage) {
      var id = nextChannel++;
      channels.set(id, onMessage);
      return {
        id: id,
        close: function () {
          channels.delete(id);
        },
        toJSON: function () {
          return { __channel: id };
        },
      };
    },
    listen: function (event, handler) {
      var name = String(event);
      var set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
        send({ kind: 'listen', event: name });
      }
      set.add(handler);
      return Promise.resolve(function unlisten() {
        var s = listeners.get(name);
        if (!s || !s.delete(handler)) return;
        if (s.size === 0) {
          listeners.delete(name);
          send({ kind: 'unlisten', event: name });
        }
      });
    },
    emit: function (event, payload) {
      send({
        kind: 'emit',
        target: null,
        event: String(event),
        payload: payload === undefined ? null : payload,
      });
      return Promise.resolve();
    },
    emitTo: function (target, event, payload) {
      send({
        kind: 'emit',
        target: String(target),
        event: String(event),
        payload: payload === undefined ? null : payload,
      });
      return Promise.resolve();
    },
    createWindow: function (newLabel, options) {
      var opts = options || {};
      var msg = { kind: 'create_window', label: String(newLabel), options: opts };
      if (transport === 'webkit') return request(msg).then(function () {});
      // A browser window must be opened while the click that asked for it still counts, so the
      // pop-up opens empty now and is sent to its page once the shell has agreed.
      var features = 'width=' + (opts.width || 1200) + ',height=' + (opts.height || 800);
      var popup = window.open('about:blank', String(newLabel), features);
      if (!popup) return Promise.reject(new Error('Allow pop-ups to open a chart window'));
      return request(msg).then(
        function () {
          var target = new URL(String(opts.url), window.location.origin);
          target.searchParams.set('hz_token', token);
          target.searchParams.set('hz_label', String(newLabel));
          popup.location.href = target.pathname + target.search;
        },
        function (err) {
          popup.close();
          throw err;
        },
      );
    },
    setFocus: function (target) {
      return request({ kind: 'set_focus', label: target === undefined ? label : String(target) })
        .then(function () {});
    },
  };

  Object.defineProperty(window, '__HALVEX__', {
    value: Object.freeze(bridge),
    writable: false,
    configurable: false,
  });
})();
