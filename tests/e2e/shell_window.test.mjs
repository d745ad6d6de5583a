// The window and its page channel in the real program (brimtala-automation): large answers in
// the thousands, calls of every shape, and every way a page could be made to leave the window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import {
  launch, sound, settings, waitFor, xdotool, programPids, dialogWindows, MAIN_TITLE,
} from './page_support.mjs';
import { programPath, xWindow } from './webdriver.mjs';

const HOME = 'brimtala://localhost/index.html';
let app;
let server;
let port;
const requests = [];

before(async () => {
  // Anything the window is made to load from the network lands here, so a navigation that got
  // through shows as a request.
  server = http.createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<title>elsewhere</title>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  port = server.address().port;
  app = await launch({
    library: {
      settings: settings(),
      categories: [{ id: 'general', name: 'Общее' }],
      sounds: [sound({ id: 's1', name: 'Гудок', path: '/nowhere/horn.wav' })],
    },
  });
  await app.waitFind('.sound-tile', null, 'the library');
  await app.s.setTimeouts({ script: 300000 });
});

after(async () => {
  await app?.close();
  server?.close();
});

const alive = () => programPids(app.program, app.home).length === 1;

test('thousands of large answers each arrive whole, and the program lives', async () => {
  const r = await app.s.executeAsync(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const invoke = window.__shell.invoke;
      const rid = await invoke('plugin:store|load', { path: 'e2e-big.json', options: { autoSave: false } });
      const bad = [];
      for (const [size, rounds] of [[1000, 3000], [100000, 200]]) {
        const value = Array.from({ length: size }, (_, i) => String.fromCharCode(0x430 + (i % 32))).join('');
        await invoke('plugin:store|set', { rid, key: 'big', value });
        for (let i = 0; i < rounds; i++) {
          const [got, found] = await invoke('plugin:store|get', { rid, key: 'big' });
          if (!found || got !== value) bad.push([size, i, typeof got === 'string' ? got.length : got]);
        }
      }
      // An error answer that echoes a long name.
      const name = 'x'.repeat(1000);
      for (let i = 0; i < 1500; i++) {
        const e = await invoke(name).then(() => 'answered', (e) => e);
        if (e !== 'Command ' + name + ' not found') bad.push(['error', i, String(e).length]);
      }
      return bad;
    })().then((bad) => done({ bad }), (e) => done({ failed: String(e) }));`);
  assert.deepEqual(r, { bad: [] });
  assert.ok(alive(), 'the program is gone');
  assert.deepEqual(await app.s.evaluate("window.__shell.invoke('plugin:app|name')"), { value: 'Brimtala' });
});

// Argument keys of every command and granted plugin operation, with a call that is well formed
// where one can be made without side effects that outlast the test (a dialog, a browser).
const OPS = {
  get_output_devices: {},
  get_input_devices: {},
  play_sound: { path: '/nowhere/x.wav', volume: 1, primaryDevice: null, mixEnabled: false },
  play_test_sound: { device: 'Нет такого' },
  stop_sound: { instanceId: 'none' },
  stop_all: {},
  set_sound_volume: { instanceId: 'none', volume: 1 },
  set_master_volume: { volume: 0.8 },
  set_mic_gain: { gain: 1 },
  configure_mixer: { micDevice: null, virtualDevice: null },
  play_test_sound_mixed: {},
  register_hotkey_cmd: { shortcut: 'Ctrl+Nope', soundId: 's1' },
  unregister_hotkey_cmd: { shortcut: 'Ctrl+Nope' },
  'plugin:dialog|message': { message: null },
  'plugin:dialog|open': { options: 5 },
  'plugin:dialog|save': { options: 5 },
  'plugin:opener|open_url': { url: 'ftp://nowhere' },
  'plugin:store|load': { path: 'e2e-fuzz.json', options: { autoSave: false } },
  'plugin:store|get_store': { path: 'e2e-fuzz.json' },
  ...Object.fromEntries(['get', 'set', 'has', 'delete'].map((op) =>
    [`plugin:store|${op}`, { rid: 'RID', key: 'k', value: 1 }])),
  ...Object.fromEntries(['clear', 'reset', 'keys', 'values', 'entries', 'length', 'reload', 'save']
    .map((op) => [`plugin:store|${op}`, { rid: 'RID' }])),
  'plugin:global-shortcut|register': { shortcuts: ['Ctrl+Nope'] },
  'plugin:global-shortcut|unregister': { shortcuts: ['Ctrl+Nope'] },
  'plugin:global-shortcut|is_registered': { shortcut: 'Ctrl+Nope' },
  'plugin:event|listen': { event: 'e2e-fuzz' },
  'plugin:event|unlisten': { event: 'e2e-fuzz', eventId: 999999 },
  'plugin:event|emit': { event: 'e2e-fuzz', payload: 1 },
  'plugin:event|emit_to': { target: 'main', event: 'e2e-fuzz', payload: 1 },
  'plugin:resources|close': { rid: 999999 },
  'plugin:app|name': {},
  'plugin:app|version': {},
  'plugin:app|framework_version': {},
  'plugin:app|identifier': {},
};
// Values that would open a dialog or a message box and wait for the user: not wrong shapes there.
const WAITS_FOR_USER = {
  'plugin:dialog|message': (key, shape) => key === 'message' && /string/.test(shape),
  'plugin:dialog|open': (key, shape) => key === 'options' && ['missing', 'null', 'object'].includes(shape),
  'plugin:dialog|save': (key, shape) => key === 'options' && ['missing', 'null', 'object'].includes(shape),
};

test('every command and plugin operation answers arguments of every wrong shape', async () => {
  const r = await app.s.executeAsync(`
    const [ops, waits, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
    const skip = Object.fromEntries(waits.map((n) => [n[0], new Set(n[1])]));
    const nest = (n) => { let v = 1; for (let i = 0; i < n; i++) v = [v]; return v; };
    const shapes = {
      null: null, boolean: true, zero: 0, negative: -1, fraction: 1.5, string: 'text',
      'huge string': 'я'.repeat(200000), array: [1, 'a'], 'huge array': new Array(100000).fill(7),
      object: { a: 1 }, 'nested 200': nest(200), 'nested 300': nest(300),
    };
    (async () => {
      const invoke = window.__shell.invoke;
      const rid = await invoke('plugin:store|load', { path: 'e2e-fuzz.json', options: { autoSave: false } });
      const unanswered = [];
      let calls = 0;
      const call = async (name, args, what) => {
        calls++;
        const settled = await Promise.race([
          invoke(name, args).then((value) => ({ value }), (e) => ({ rejected: e })),
          new Promise((r) => setTimeout(() => r(null), 10000)),
        ]);
        if (!settled) unanswered.push(name + ' ' + what + ': no answer');
        else if ('rejected' in settled && typeof settled.rejected !== 'string')
          unanswered.push(name + ' ' + what + ': rejected with ' + settled.rejected);
        else if (settled.rejected === 'the call was dropped without an answer')
          unanswered.push(name + ' ' + what + ': dropped');
      };
      for (const [name, good] of Object.entries(ops)) {
        const template = JSON.parse(JSON.stringify(good).replace('"RID"', String(rid)));
        for (const [shape, value] of Object.entries({ ...shapes, missing: undefined })) {
          if (!['missing', 'object', 'null'].includes(shape) || !name.startsWith('plugin:dialog|'))
            if (shape !== 'missing') await call(name, value, 'args ' + shape);
          for (const key of Object.keys(template)) {
            if (skip[name] && skip[name].has(key + ':' + shape)) continue;
            const args = { ...template };
            if (shape === 'missing') delete args[key];
            else args[key] = value;
            await call(name, args, key + ' ' + shape);
          }
        }
      }
      return { calls, unanswered };
    })().then(done, (e) => done({ failed: String(e) }));`,
  [OPS, Object.entries(WAITS_FOR_USER).map(([name, f]) => [name,
    ['message', 'options'].flatMap((key) => ['missing', 'null', 'boolean', 'zero', 'negative', 'fraction',
      'string', 'huge string', 'array', 'huge array', 'object', 'nested 200', 'nested 300']
      .filter((shape) => f(key, shape)).map((shape) => `${key}:${shape}`))])]);
  assert.deepEqual(r.unanswered, [], JSON.stringify(r));
  assert.ok(r.calls > 1000, `only ${r.calls} calls were made`);
  assert.ok(alive(), 'the program is gone');
  assert.deepEqual(await app.s.evaluate("window.__shell.invoke('plugin:app|name')"), { value: 'Brimtala' });
  await app.waitFind('.sound-tile', null, 'the library after the calls');
});

// Drags `uri` from a window of the test's own onto the middle of the program's window.
async function dropOnWindow(uri) {
  const src = spawn(programPath('drag_source'), [uri], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  src.stdout.on('data', (d) => (out += d));
  try {
    await waitFor(() => out.includes('ready') && xWindow('drag-source'), { what: 'the drag source' });
    const win = xWindow(MAIN_TITLE);
    const [x, y] = [win.x + win.width / 2, win.y + win.height / 2];
    xdotool('mousemove', '--sync', '50', '50');
    xdotool('mousedown', '1');
    for (const [px, py] of [[60, 60], [80, 80], [150, 150], [x - 20, y - 20], [x, y]]) {
      xdotool('mousemove', '--sync', String(Math.round(px)), String(Math.round(py)));
    }
    await waitFor(() => out.includes('drag-begin'), { what: 'the drag to begin' });
    xdotool('mousemove', '--sync', String(Math.round(x + 5)), String(Math.round(y + 5)));
    xdotool('mouseup', '1');
    await waitFor(() => out.includes('drag-end'), { what: 'the drop to be over' });
  } finally {
    src.kill('SIGTERM');
  }
}

// The page is still the program's own a while later: its address, a mark left in the document
// and the library view. A navigation that got through shows well within that time.
async function staysHome(what) {
  const until = Date.now() + 1500;
  while (Date.now() < until) {
    assert.equal(await app.s.url(), HOME, `${what}: the window left its page`);
    assert.equal(await app.execute('return window.__mark'), 'home', `${what}: the document was replaced`);
  }
  assert.ok(await app.find('.sound-tile'), `${what}: the library is not shown`);
}

test('the window keeps its own page whatever the page or a drop asks it to load', async () => {
  const url = (row) => `http://127.0.0.1:${port}/${row}`;
  const rows = [
    { what: 'a dropped link', run: () => dropOnWindow(url('dropped')) },
    { what: 'an http: address set on location', script: `location.href = '${url('location')}'` },
    { what: 'a data: address set on location', script: "location.href = 'data:text/html,<title>elsewhere</title>'" },
    { what: 'window.open', script: `window.__opened = String(window.open('${url('opened')}'))` },
    { what: 'a link opened in a new window', script: `const a = document.createElement('a');
        a.href = '${url('blank')}'; a.target = '_blank'; document.body.append(a); a.click(); a.remove();` },
    { what: 'a form post', script: `const f = document.createElement('form');
        f.method = 'post'; f.action = '${url('form')}'; document.body.append(f); f.submit();` },
    { what: 'an iframe of another origin', script: `const f = document.createElement('iframe');
        f.src = '${url('frame')}'; document.body.append(f);` },
  ];
  for (const row of rows) {
    await app.execute("window.__mark = 'home'");
    if (row.run) await row.run();
    else await app.execute(row.script);
    await staysHome(row.what);
  }
  assert.equal(await app.execute('return window.__opened'), 'null', 'window.open gave a window');
  assert.deepEqual(requests, [], 'the window loaded from elsewhere');
  assert.deepEqual(dialogWindows(), [], 'a window was opened');
  assert.ok(alive());
});
