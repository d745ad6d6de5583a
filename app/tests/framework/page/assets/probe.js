// Makes one call as soon as the module runs; the test program reports when it was answered.
const root = document.getElementById('root');
window.__shell.invoke('ping', { at: 'load' }).then(
  (v) => { root.textContent = 'answered ' + JSON.stringify(v); },
  (e) => { root.textContent = 'failed ' + e; },
);
