// The command layer in the real program (brimtala-automation): real worker threads on the test
// desktop's PulseAudio, driven from the page through WebKitWebDriver. What a device played is read
// back from its monitor source with parec.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDriver, programPath, waitFor } from './webdriver.mjs';

let driver;
let s;
let dir;

// A 16-bit stereo PCM WAV of a 440 Hz tone.
function toneWav(file, seconds, rate = 44100) {
  const frames = Math.round(seconds * rate);
  const buf = Buffer.alloc(44 + frames * 4);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + frames * 4, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(2, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 4, 28);
  buf.writeUInt16LE(4, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(frames * 4, 40);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(12000 * Math.sin((2 * Math.PI * 440 * i) / rate));
    buf.writeInt16LE(v, 44 + i * 4);
    buf.writeInt16LE(v, 46 + i * 4);
  }
  writeFileSync(file, buf);
  return file;
}

// Records a sink's monitor and tells, per 20 ms block, how loud it was.
class Monitor {
  constructor(sink, rate = 44100) {
    this.blockBytes = (rate / 50) * 4;
    this.blocks = []; // [arrival ms, rms]
    this.pending = Buffer.alloc(0);
    this.proc = spawn('parec', [`--device=${sink}.monitor`, '--raw', '--format=s16le',
      `--rate=${rate}`, '--channels=2', '--latency-msec=20'], { stdio: ['ignore', 'pipe', 'ignore'] });
    this.proc.stdout.on('data', (d) => {
      this.pending = Buffer.concat([this.pending, d]);
      while (this.pending.length >= this.blockBytes) {
        let sum = 0;
        for (let i = 0; i < this.blockBytes; i += 2) sum += this.pending.readInt16LE(i) ** 2;
        this.blocks.push([Date.now(), Math.sqrt(sum / (this.blockBytes / 2)) / 32768]);
        this.pending = this.pending.subarray(this.blockBytes);
      }
    });
  }
  loudAfter(t, level = 0.05) {
    return this.blocks.some(([at, rms]) => at >= t && rms > level) || undefined;
  }
  // At least `ms` of blocks below `level` since `t`, at the end of the record.
  quietAfter(t, ms = 300, level = 0.005) {
    const recent = this.blocks.filter(([at]) => at >= t);
    let run = 0;
    for (const [, rms] of recent) run = rms < level ? run + 20 : 0;
    return run >= ms || undefined;
  }
  stop() {
    this.proc.kill('SIGTERM');
  }
}

const invoke = (name, args) =>
  s.evaluate(`window.__shell.invoke(${JSON.stringify(name)}${args ? ', ' + JSON.stringify(args) : ''})`);
const finished = () => s.execute('return window.__finished.slice()');

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'brimtala-shell-e2e-'));
  driver = await startDriver();
  s = await driver.session(programPath('brimtala-automation'));
  await waitFor(() => s.execute('return document.readyState === "complete" && !!window.__shell'), {
    what: 'the page',
  });
  await s.evaluate(`(window.__finished = [],
    window.__shell.listen('sound-finished', (e) => window.__finished.push(e.payload)))`);
});

after(async () => {
  await s?.close();
  await driver?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('get_output_devices lists the test devices in the server order', async () => {
  assert.deepEqual(await invoke('get_output_devices'), {
    value: ['Speakers', 'Headphones', 'CABLE Input', 'CABLE Input', 'Studio S32'],
  });
});

test('play_sound plays on Headphones and its end reaches the page', async () => {
  const mon = new Monitor('headphones');
  try {
    const t0 = Date.now();
    const r = await invoke('play_sound', {
      path: toneWav(path.join(dir, 'short.wav'), 0.4),
      volume: 1,
      primaryDevice: 'Headphones',
      mixEnabled: false,
    });
    assert.match(r.value, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await waitFor(() => mon.loudAfter(t0), { what: 'the tone on the Headphones monitor' });
    await waitFor(async () => (await finished()).includes(r.value), { what: 'sound-finished' });
  } finally {
    mon.stop();
  }
});

test('stop_all silences a playing sound, and no sound-finished follows', async () => {
  const mon = new Monitor('headphones');
  try {
    const t0 = Date.now();
    const r = await invoke('play_sound', {
      path: toneWav(path.join(dir, 'long.wav'), 8),
      volume: 1,
      primaryDevice: 'Headphones',
      mixEnabled: false,
    });
    assert.ok(r.value, JSON.stringify(r));
    await waitFor(() => mon.loudAfter(t0), { what: 'the tone' });
    const t1 = Date.now();
    assert.deepEqual(await invoke('stop_all'), { value: null });
    await waitFor(() => mon.quietAfter(t1), { what: 'silence after stop_all' });
    assert.ok(!(await finished()).includes(r.value), 'a stopped sound was reported as finished');
  } finally {
    mon.stop();
  }
});

test('a name that is not a command is answered by the framework', async () => {
  for (const name of ['Play_sound', 'stop_all ', 'stopall']) {
    assert.deepEqual(await invoke(name, {}), { rejected: `Command ${name} not found` });
  }
});

test('an argument of the wrong type names the key and the command', async () => {
  assert.deepEqual(await invoke('set_master_volume', { volume: '1' }), {
    rejected:
      'invalid args `volume` for command `set_master_volume`: invalid type: string "1", expected f32',
  });
  assert.deepEqual(await invoke('set_sound_volume', { volume: 1 }), {
    rejected:
      'invalid args `instanceId` for command `set_sound_volume`: command set_sound_volume missing required key instanceId',
  });
  assert.deepEqual(await invoke('play_sound', { path: '/x.mp3', volume: 1, primaryDevice: null }), {
    rejected:
      'invalid args `mixEnabled` for command `play_sound`: command play_sound missing required key mixEnabled',
  });
});

test('a registered hotkey reaches the page as hotkey-triggered with its sound id', async () => {
  await s.evaluate(`(window.__hotkeys = [],
    window.__shell.listen('hotkey-triggered', (e) => window.__hotkeys.push(e.payload)))`);
  const hotkeys = () => s.execute('return window.__hotkeys.slice()');
  const press = (keys) => execFileSync('xdotool', ['key', keys]);
  const arrived = (n) => waitFor(async () => ((await hotkeys()).length >= n ? true : undefined), {
    what: `${n} hotkey-triggered events`,
  });

  const reg = (shortcut, soundId) => invoke('register_hotkey_cmd', { shortcut, soundId });
  assert.deepEqual(await reg('Ctrl+Shift+KeyA', 'sound-a'), { value: null });
  press('ctrl+shift+a');
  await arrived(1);
  assert.deepEqual(await hotkeys(), ['sound-a']);

  // A second sound on the same combination: the system refuses, the first one keeps firing.
  const refused = await reg('Ctrl+Shift+KeyA', 'sound-b');
  assert.match(refused.rejected ?? '', /already registered/);
  assert.deepEqual(await reg('Ctrl+Nope', 'sound-a'), {
    rejected: "Не удалось разобрать комбинацию клавиш 'Ctrl+Nope': unknown key 'Nope'",
  });
  press('ctrl+shift+a');
  await arrived(2);
  assert.deepEqual(await hotkeys(), ['sound-a', 'sound-a']);

  // Unregistering the combination removes both bindings; a press of it sends nothing, which the
  // next combination's event, arriving alone, shows.
  assert.deepEqual(await invoke('unregister_hotkey_cmd', { shortcut: 'Ctrl+Shift+KeyA' }), {
    value: null,
  });
  assert.deepEqual(await reg('Ctrl+Shift+KeyB', 'sound-c'), { value: null });
  press('ctrl+shift+a');
  press('ctrl+shift+b');
  await arrived(3);
  assert.deepEqual(await hotkeys(), ['sound-a', 'sound-a', 'sound-c']);
  assert.deepEqual(await invoke('unregister_hotkey_cmd', { shortcut: 'Ctrl+Shift+KeyB' }), {
    value: null,
  });
  const again = await invoke('unregister_hotkey_cmd', { shortcut: 'Ctrl+Shift+KeyB' });
  assert.match(again.rejected ?? '', /is not registered/);
});
