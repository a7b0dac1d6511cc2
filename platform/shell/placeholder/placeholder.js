// Shows which window this is and what the program says about its back end.
(function () {
  var bridge = window.__HALVEX__;
  if (!bridge) return;
  document.getElementById('label').textContent = bridge.label;
  var status = document.getElementById('status');
  bridge.invoke('backend_get_status').then(
    function (reply) {
      status.textContent = reply && reply.error ? reply.error : 'no error reported';
    },
    function (err) {
      status.textContent = err.message;
    },
  );
})();
