// The four plugins' page operations in the real program (brimtala-automation), called from the
// page of the window "main" as the page's own code calls them, and answered by a user at the
// keyboard (xdotool) where a dialog asks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, existsSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDriver, programPath, waitFor } from './webdriver.mjs';

let driver;
let s;
let dir;

const invoke = (name, args) =>
  s.evaluate(`window.__shell.invoke(${JSON.stringify(name)}${args ? ', ' + JSON.stringify(args) : ''})`);

// Keys for a dialog window with this title, once it shows (xdotool words after the window id).
function answerDialog(title, ...steps) {
  const script = [
    `w=$(timeout 30 xdotool search --sync --onlyvisible --name '^${title}$' | head -n 1)`,
    'timeout 30 xdotool windowfocus --sync "$w"',
    'sleep 0.3',
    ...steps,
  ].join(' && ');
  const p = spawn('sh', ['-c', script], { stdio: 'ignore' });
  return new Promise((resolve) => p.on('exit', resolve));
}

const dataDir = () =>
  path.join(process.env.XDG_DATA_HOME ?? path.join(os.homedir(), '.local/share'), 'studio.olvren.brimtala');

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'brimtala-plugins-e2e-'));
  driver = await startDriver();
  s = await driver.session(programPath('brimtala-automation'));
  await waitFor(() => s.execute('return document.readyState === "complete" && !!window.__shell'), {
    what: 'the page',
  });
});

after(async () => {
  await s?.close();
  await driver?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the store: every operation from the page, and the file in the data folder', async () => {
  const name = `e2e-probe-${process.pid}.json`;
  const file = path.join(dataDir(), name);
  const { value: rid } = await invoke('plugin:store|load', { path: name });
  assert.equal(typeof rid, 'number');
  const steps = [
    ['get_store', { path: name }, rid],
    ['get', { rid, key: 'settings' }, [null, false]],
    ['set', { rid, key: 'settings', value: { masterVolume: 0.37, micGain: 1, micDevice: null } }, null],
    ['set', { rid, key: 'sounds', value: [{ name: 'Гудок', path: 'C:\\Звуки\\Гудок.mp3' }] }, null],
    ['get', { rid, key: 'settings' }, [{ masterVolume: 0.37, micGain: 1, micDevice: null }, true]],
    ['has', { rid, key: 'sounds' }, true],
    ['keys', { rid }, ['settings', 'sounds']],
    ['length', { rid }, 2],
    ['save', { rid }, null],
  ];
  for (const [op, args, want] of steps) {
    assert.deepEqual(await invoke(`plugin:store|${op}`, args), { value: want }, op);
  }
  assert.equal(
    readFileSync(file, 'utf8'),
    '{\n  "settings": {\n    "masterVolume": 0.37,\n    "micDevice": null,\n    "micGain": 1\n  },\n' +
      '  "sounds": [\n    {\n      "name": "Гудок",\n      "path": "C:\\\\Звуки\\\\Гудок.mp3"\n    }\n  ]\n}',
  );
  for (const [op, args, want] of [
    ['values', { rid }, [{ masterVolume: 0.37, micGain: 1, micDevice: null },
      [{ name: 'Гудок', path: 'C:\\Звуки\\Гудок.mp3' }]]],
    ['entries', { rid }, [['settings', { masterVolume: 0.37, micGain: 1, micDevice: null }],
      ['sounds', [{ name: 'Гудок', path: 'C:\\Звуки\\Гудок.mp3' }]]]],
    ['delete', { rid, key: 'sounds' }, true],
    ['reload', { rid }, null],
    ['length', { rid }, 2],
    ['clear', { rid }, null],
    ['reset', { rid }, null],
    ['length', { rid }, 0],
  ]) {
    assert.deepEqual(await invoke(`plugin:store|${op}`, args), { value: want }, op);
  }
  assert.deepEqual(await invoke('plugin:resources|close', { rid }), { value: null });
  assert.deepEqual(await invoke('plugin:store|load', { path: '../escape.json' }), {
    rejected: "invalid store path '../escape.json': it must name a file inside the application's data folder",
  });
  rmSync(file, { force: true });
});

test('the hotkey layer: register, is_registered and unregister from the page', async () => {
  const combo = 'Ctrl+Alt+Shift+F9';
  assert.deepEqual(await invoke('plugin:global-shortcut|register', { shortcuts: [combo] }), { value: null });
  assert.deepEqual(await invoke('plugin:global-shortcut|is_registered', { shortcut: combo }), { value: true });
  assert.deepEqual(await invoke('plugin:global-shortcut|register', { shortcuts: [combo] }), {
    rejected: 'Ctrl+Alt+Shift+F9 is already registered',
  });
  assert.deepEqual(await invoke('plugin:global-shortcut|unregister', { shortcuts: [combo] }), { value: null });
  assert.deepEqual(await invoke('plugin:global-shortcut|is_registered', { shortcut: combo }), { value: false });
});

test('the opener refuses an address outside its rule', async () => {
  assert.deepEqual(await invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }), {
    rejected:
      "the address 'file:///etc/passwd' is not allowed to be opened: only mailto:, tel:, http:// and https:// addresses are",
  });
});

test('the open dialog gives the typed file, and null when cancelled', async () => {
  const clip = path.join(dir, 'Gudok.MP3');
  writeFileSync(clip, 'x');
  const options = {
    multiple: true,
    title: 'e2e-open',
    filters: [{ name: 'Audio', extensions: ['mp3', 'wav', 'ogg', 'flac', 'm4a', 'aac'] }],
  };
  const typed = answerDialog('e2e-open', 'xdotool key ctrl+l', 'sleep 0.3',
    `xdotool type --delay 15 '${clip}'`, 'sleep 0.3', 'xdotool key Return');
  assert.deepEqual(await invoke('plugin:dialog|open', { options }), { value: [clip] });
  await typed;
  const cancelled = answerDialog('e2e-open', 'xdotool key Escape');
  assert.deepEqual(await invoke('plugin:dialog|open', { options }), { value: null });
  await cancelled;
});

test('the save dialog and the message box answer once the user has answered', async () => {
  const target = path.join(dir, 'out.wav');
  const saved = answerDialog('e2e-save', 'xdotool key Return');
  assert.deepEqual(
    await invoke('plugin:dialog|save', { options: { title: 'e2e-save', defaultPath: target } }),
    { value: target },
  );
  await saved;
  const dismissed = answerDialog('e2e-message', 'xdotool key Return');
  assert.deepEqual(
    await invoke('plugin:dialog|message', { message: 'Проверка', title: 'e2e-message', kind: 'info' }),
    { value: null },
  );
  await dismissed;
  assert.equal(existsSync(target), false, 'the save dialog wrote a file itself');
});

test('plugin operations outside the capability are refused', async () => {
  for (const name of ['plugin:store|close', 'plugin:window|set_title', 'plugin:dialog|ask',
    'plugin:global-shortcut|unregister_all']) {
    assert.deepEqual(await invoke(name, {}), { rejected: `Command ${name} not allowed by ACL` }, name);
  }
});
