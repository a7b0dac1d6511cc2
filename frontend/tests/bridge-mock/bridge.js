// Dev-only stand-in for the desktop shell's bridge shim, for looking at the page in a browser
// without the C++ program. Desktop commands go to the mock server that served the page, so
// their state survives the reloads that stand in for application restarts. Never shipped.
(() => {
  const label = new URLSearchParams(location.search).get('hz_label') || 'main';
  async function invoke(cmd, args) {
    const res = await fetch('/__mock/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd, args: args ?? {}, label }),
    });
    const reply = await res.json();
    if (reply.restart) setTimeout(() => location.reload(), 300);
    if (!reply.ok) throw new Error(reply.error);
    return reply.value;
  }
  window.__HALVEX__ = {
    label,
    invoke,
    channel: () => ({ id: 1, close() {} }),
    listen: async () => () => {},
    emit: async () => {},
    emitTo: async () => {},
    createWindow: async (l, o) => {
      window.open(o.url, l);
    },
    setFocus: async () => {},
  };
})();
