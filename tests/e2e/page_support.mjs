// What the soundboard's end-to-end tests share: the real program started on a library folder of
// its own, the page driven the way a user drives it (WebDriver clicks and keys, xdotool for the
// X server and the GTK file chooser), sound fixtures made with sox, and a recorder that tells how
// loud a device was and which tones it carried.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { startDriver, programPath, waitFor, xWindow } from './webdriver.mjs';

export { waitFor };

export const APP_ID = 'studio.olvren.brimtala';
export const STORE_NAME = 'brimtala-store.json';
export const MAIN_TITLE = 'Brimtala — by Olvren Studio';
// Outside the repository: these are looked at, not committed.
export const SHOTS_DIR = process.env.BRIMTALA_SHOTS_DIR ?? '/tmp/brimtala-shots';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A fresh folder for files the test makes (tones, paths to type into the chooser).
export function scratchDir(label = 'files') {
  return mkdtempSync(path.join(os.tmpdir(), `brimtala-page-${label}-`));
}

// A stereo 16-bit WAV of one sine made by sox; `amp` is the peak, 0 to 1.
export function tone(dir, name, { seconds = 0.6, freq = 440, amp = 0.5, rate = 44100 } = {}) {
  const file = path.join(dir, name);
  execFileSync('sox', ['-R', '-n', '-r', String(rate), '-c', '2', '-b', '16', file,
    'synth', String(seconds), 'sine', String(freq), 'vol', String(amp)]);
  return file;
}

export function sound(fields) {
  return { categoryId: 'general', color: '#7c3aed', volume: 1, ...fields };
}

export function settings(fields = {}) {
  return {
    masterVolume: 0.8, micDevice: null, micGain: 1, onboarded: true,
    primaryDevice: null, virtualDevice: null, ...fields,
  };
}

// The process ids of `program` started with XDG_DATA_HOME = `home`: the one program of one test.
export function programPids(program, home) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/cmdline`, 'latin1').split('\0')[0] !== program) continue;
      const env = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (env.includes(`XDG_DATA_HOME=${home}`)) pids.push(Number(entry));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return pids;
}

export class App {
  constructor(driver, s, home, program) {
    this.driver = driver;
    this.s = s;
    this.home = home;
    this.program = program;
    this.folder = path.join(home, APP_ID);
    this.storeFile = path.join(this.folder, STORE_NAME);
  }

  execute(script, args = []) {
    return this.s.execute(script, args);
  }

  // The first element that matches `css` (and whose trimmed text is `text`, when given), as a
  // WebDriver reference, or null.
  async find(css, text) {
    return this.execute(
      `const [css, text] = arguments;
       return [...document.querySelectorAll(css)]
         .find((e) => text === null || e.textContent.trim() === text) ?? null;`,
      [css, text ?? null],
    );
  }

  async waitFind(css, text, what) {
    return waitFor(async () => (await this.find(css, text)) ?? undefined, {
      what: what ?? `${css}${text ? ` "${text}"` : ''}`,
    });
  }

  async gone(css, text) {
    return waitFor(async () => (await this.find(css, text)) === null, {
      what: `${css}${text ? ` "${text}"` : ''} to go`,
    });
  }

  // A real pointer click on the element's centre.
  async click(css, text) {
    const ref = await this.waitFind(css, text);
    await this.s.cmd('POST', `/element/${ref[ELEMENT]}/click`, {});
  }

  // A real pointer press at `from` and release at `to`, moving between them in small steps as a
  // hand does (the web view extends a selection or moves a slider only on moves it sees). A point
  // is an element reference with the point's place in its box as fractions (`fx`, `fy`, the
  // centre by default), or viewport coordinates `{ x, y }`.
  async drag(from, to) {
    const [a, b] = await Promise.all([from, to].map((p) => (p.ref
      ? this.execute(`const [e, fx, fy] = arguments; const r = e.getBoundingClientRect();
          return { x: Math.round(r.left + r.width * fx), y: Math.round(r.top + r.height * fy) };`,
      [p.ref, p.fx ?? 0.5, p.fy ?? 0.5])
      : p)));
    const steps = 12;
    const moves = Array.from({ length: steps }, (_, i) => ({
      type: 'pointerMove', duration: 16, origin: 'viewport',
      x: Math.round(a.x + ((b.x - a.x) * (i + 1)) / steps),
      y: Math.round(a.y + ((b.y - a.y) * (i + 1)) / steps),
    }));
    await this.s.cmd('POST', '/actions', {
      actions: [{
        type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', duration: 0, origin: 'viewport', x: a.x, y: a.y },
          { type: 'pointerDown', button: 0 },
          ...moves,
          { type: 'pointerUp', button: 0 },
        ],
      }],
    });
    await this.s.cmd('DELETE', '/actions');
  }

  // Keys typed into the element (WebDriver's key codes for the special keys).
  async type(css, keys) {
    const ref = await this.waitFind(css);
    await this.s.cmd('POST', `/element/${ref[ELEMENT]}/value`, { text: keys });
  }

  // Chooses the option shown as `optionText` in the `index`-th drop-down list inside `scope`.
  async choose(scope, index, optionText) {
    const ref = await waitFor(
      async () => (await this.execute(
        `const [scope, index, text] = arguments;
         const list = document.querySelectorAll(scope + ' select')[index];
         return list ? [...list.options].find((o) => o.textContent === text) ?? undefined : undefined;`,
        [scope, index, optionText],
      )) ?? undefined,
      { what: `option "${optionText}"` },
    );
    await this.s.cmd('POST', `/element/${ref[ELEMENT]}/click`, {});
  }

  texts(css) {
    return this.execute(
      'return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())',
      [css],
    );
  }

  // The view drawn after start-up: 'first-run', 'main', or undefined while the page starts.
  async view() {
    return (await this.execute(`
      if (document.querySelector('.topbar')) return 'main';
      const t = document.querySelector('.modal-title');
      return t && t.textContent === 'Первая настройка Brimtala' ? 'first-run' : null;`)) ?? undefined;
  }

  readStore() {
    return existsSync(this.storeFile) ? readFileSync(this.storeFile, 'utf8') : undefined;
  }

  // Waits until the library file parses and `probe(parsed)` holds; gives the parsed file.
  waitStore(probe, what = 'the library file') {
    return waitFor(() => {
      const text = this.readStore();
      if (text === undefined) return undefined;
      let json;
      try {
        json = JSON.parse(text);
      } catch {
        return undefined; // a save in progress is never seen half-written, but be sure
      }
      return probe(json) ? json : undefined;
    }, { what });
  }

  async resize(width, height) {
    await this.s.cmd('POST', '/window/rect', { width, height });
    await waitFor(async () => {
      const [w, h] = await this.execute('return [window.innerWidth, window.innerHeight]');
      return w === width && h === height;
    }, { what: `the window at ${width} x ${height}` });
  }

  // Waits for two animation frames so that what the page just changed is painted, then saves
  // the view as SHOTS_DIR/<name>.png.
  async shot(name) {
    await this.s.executeAsync(
      'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
    );
    mkdirSync(SHOTS_DIR, { recursive: true });
    return this.s.screenshot(path.join(SHOTS_DIR, `${name}.png`));
  }

  // Closes the window as the user does and waits for the program to end.
  async quit() {
    await closeWindowLikeTheUser(xWindow(MAIN_TITLE).id);
    await waitFor(() => programPids(this.program, this.home).length === 0, { what: 'the program to end' });
  }

  async close({ keep = false } = {}) {
    if (!this.closed) {
      this.closed = true;
      await this.stopProgram();
    }
    if (!keep) rmSync(this.home, { recursive: true, force: true });
  }

  async stopProgram() {
    await this.s.close();
    await this.driver.stop();
    // The program must be gone before the next one grabs the same hotkeys and devices.
    await waitFor(() => programPids(this.program, this.home).length === 0, {
      what: 'the program to exit',
      timeoutMs: 10000,
    }).catch(() => {
      for (const pid of programPids(this.program, this.home)) process.kill(pid, 'SIGKILL');
    });
  }
}

// Starts the program with a library folder of its own, or with the folder `home` of a copy already
// running. `library` is written as the library file before the start: an object as the store writes
// it, or a text or bytes as they are. Resolves once the page has finished starting (the first-run
// dialog or the main view is drawn).
export async function launch({ library, home = mkdtempSync(path.join(os.tmpdir(), 'brimtala-page-data-')) } = {}) {
  if (library !== undefined) {
    mkdirSync(path.join(home, APP_ID), { recursive: true });
    const text = typeof library === 'string' || Buffer.isBuffer(library)
      ? library
      : JSON.stringify(library, null, 2);
    writeFileSync(path.join(home, APP_ID, STORE_NAME), text);
  }
  const program = programPath('brimtala-automation');
  const driver = await startDriver({ env: { XDG_DATA_HOME: home } });
  let s;
  try {
    s = await driver.session(program);
  } catch (e) {
    await driver.stop();
    throw e;
  }
  const app = new App(driver, s, home, program);
  try {
    await waitFor(() => app.view(), { what: 'the page to start', timeoutMs: 30000 });
  } catch (e) {
    await app.close();
    throw e;
  }
  return app;
}

// ---- the X server

export function xdotool(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8' });
}

// Gives every letter of `text` that the keymap lacks a key of its own, once and ahead of time.
// Otherwise xdotool remaps a spare key for each such letter as it types, and the first key after a
// remapping can reach the client under the old map and be lost (a file name missing its first
// Cyrillic letter).
async function keysFor(text) {
  const keymap = execFileSync('xmodmap', ['-pke'], { encoding: 'utf8' });
  const free = [...keymap.matchAll(/^keycode\s+(\d+) =\s*$/gm)].map((m) => m[1]).reverse();
  const mapped = new Set([...keymap.matchAll(/\bU([0-9A-F]{4,6})\b/g)].map((m) => parseInt(m[1], 16)));
  const wanted = [...new Set([...text].map((c) => c.codePointAt(0)))].filter((c) => c > 0x7e && !mapped.has(c));
  if (wanted.length === 0) return;
  if (wanted.length > free.length) throw new Error(`no free keys for ${wanted.length} letters`);
  const lines = wanted.map((c) => {
    const sym = `U${c.toString(16).toUpperCase().padStart(4, '0')}`;
    return `keycode ${free.shift()} = ${sym} ${sym}`;
  });
  execFileSync('xmodmap', ['-'], { input: lines.join('\n') + '\n' });
  await sleep(300);
}

// Mapped top-level windows of the program other than the main window (its dialogs).
export function dialogWindows() {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const ids = [];
  for (const line of tree.split('\n')) {
    const m = /^\s+(0x[0-9a-f]+) "([^"]*)": \("studio\.olvren\.brimtala"/.exec(line);
    if (!m || m[2] === MAIN_TITLE) continue;
    const info = execFileSync('xwininfo', ['-id', m[1]], { encoding: 'utf8' });
    if (/Map State: IsViewable/.test(info) && Number(/Width: (\d+)/.exec(info)[1]) > 100) ids.push(m[1]);
  }
  return ids;
}

// Answers the open GTK file chooser with `file`: its location entry (ctrl+L), the path, Return.
// Keys typed before the chooser is ready to take them are lost, so the typing is repeated while
// the chooser stays open.
export async function answerFileChooser(file) {
  await keysFor(file);
  const id = await waitFor(() => dialogWindows()[0], { what: 'the file chooser' });
  await waitFor(async () => {
    if (!dialogWindows().includes(id)) return true;
    xdotool('windowfocus', '--sync', id);
    xdotool('key', '--delay', '60', 'ctrl+l', 'ctrl+a');
    xdotool('type', '--delay', '15', file);
    xdotool('key', 'Return');
    await sleep(1500);
    return !dialogWindows().includes(id);
  }, { what: 'the file chooser to take the path', timeoutMs: 30000 });
}

// Asks the window to close as a window manager's close button does: a WM_DELETE_WINDOW client
// message. The test desktop has no window manager, so this speaks the X protocol itself (Xvfb
// there takes connections without authorisation).
export async function closeWindowLikeTheUser(xid) {
  const display = /^:(\d+)/.exec(process.env.DISPLAY ?? '');
  if (!display) throw new Error(`DISPLAY ${process.env.DISPLAY} is not a local display`);
  const sock = net.createConnection(`/tmp/.X11-unix/X${display[1]}`);
  let buf = Buffer.alloc(0);
  const waiting = [];
  const pump = () => {
    while (waiting.length && buf.length >= waiting[0].bytes(buf)) {
      const w = waiting.shift();
      const n = w.bytes(buf);
      w.resolve(buf.subarray(0, n));
      buf = buf.subarray(n);
    }
  };
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    pump();
  });
  const read = (bytes) => new Promise((resolve, reject) => {
    waiting.push({ bytes, resolve });
    sock.once('error', reject);
    pump();
  });
  // A reply or an error to a request: 32 bytes, and a reply's extra length at offset 4.
  const reply = async () => {
    const r = await read((b) => (b.length < 8 ? 32 : b[0] === 1 ? 32 + b.readUInt32LE(4) * 4 : 32));
    if (r[0] === 0) throw new Error(`X error ${r[1]}`);
    return r;
  };
  try {
    await new Promise((resolve, reject) => sock.once('connect', resolve).once('error', reject));
    const setup = Buffer.alloc(12);
    setup.write('l', 0); // little-endian
    setup.writeUInt16LE(11, 2);
    sock.write(setup);
    const hello = await read((b) => (b.length < 8 ? 8 : 8 + b.readUInt16LE(6) * 4));
    if (hello[0] !== 1) throw new Error('the X server refused the connection');
    const atom = async (name) => {
      const padded = Math.ceil(name.length / 4) * 4;
      const req = Buffer.alloc(8 + padded);
      req[0] = 16; // InternAtom
      req.writeUInt16LE(2 + padded / 4, 2);
      req.writeUInt16LE(name.length, 4);
      req.write(name, 8, 'latin1');
      sock.write(req);
      return (await reply()).readUInt32LE(8);
    };
    const protocols = await atom('WM_PROTOCOLS');
    const del = await atom('WM_DELETE_WINDOW');
    const send = Buffer.alloc(44);
    send[0] = 25; // SendEvent, no propagation, no event mask: to the window's own client
    send.writeUInt16LE(11, 2);
    send.writeUInt32LE(Number(xid), 4);
    send[12] = 33; // ClientMessage
    send[13] = 32;
    send.writeUInt32LE(Number(xid), 16);
    send.writeUInt32LE(protocols, 20);
    send.writeUInt32LE(del, 24);
    sock.write(send);
    // A round trip shows the event was taken (or brings its error).
    const sync = Buffer.alloc(4);
    sync[0] = 43; // GetInputFocus
    sync.writeUInt16LE(1, 2);
    sock.write(sync);
    await reply();
  } finally {
    sock.destroy();
  }
}

// ---- what a device played

// Records a sink's monitor (parec) in 20 ms blocks: their loudness and, for each of `freqs`, the
// amplitude of that tone (a Hann-windowed Goertzel filter), both on the scale of a full-range
// sine = 1 (rms of the block times √2).
export class Monitor {
  constructor(sink, { rate = 48000, freqs = [] } = {}) {
    this.rate = rate;
    this.freqs = freqs;
    this.frames = rate / 50;
    this.blockBytes = this.frames * 4;
    this.blocks = []; // { at, level, tones: { [freq]: amplitude } }
    this.pending = Buffer.alloc(0);
    this.window = Float64Array.from({ length: this.frames },
      (_, i) => 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / this.frames));
    this.proc = spawn('parec', [`--device=${sink}.monitor`, '--raw', '--format=s16le',
      `--rate=${rate}`, '--channels=2', '--latency-msec=20'], { stdio: ['ignore', 'pipe', 'ignore'] });
    this.proc.stdout.on('data', (d) => this.take(d));
  }

  take(data) {
    this.pending = Buffer.concat([this.pending, data]);
    while (this.pending.length >= this.blockBytes) {
      const mono = new Float64Array(this.frames);
      let sum = 0;
      for (let i = 0; i < this.frames; i++) {
        const l = this.pending.readInt16LE(i * 4) / 32768;
        const r = this.pending.readInt16LE(i * 4 + 2) / 32768;
        sum += l * l + r * r;
        mono[i] = (l + r) / 2;
      }
      const tones = {};
      for (const f of this.freqs) tones[f] = this.amplitudeAt(mono, f);
      this.blocks.push({ at: Date.now(), level: Math.sqrt(sum / (2 * this.frames)) * Math.SQRT2, tones });
      this.pending = this.pending.subarray(this.blockBytes);
    }
  }

  amplitudeAt(x, freq) {
    const k = (2 * Math.cos((2 * Math.PI * freq) / this.rate));
    let s1 = 0;
    let s2 = 0;
    for (let i = 0; i < x.length; i++) {
      const s0 = x[i] * this.window[i] + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const power = s1 * s1 + s2 * s2 - k * s1 * s2;
    return (2 * Math.sqrt(Math.max(power, 0))) / (x.length / 2);
  }

  since(t) {
    return this.blocks.filter((b) => b.at >= t);
  }

  // True once a block since `t` was louder than `level`.
  loudSince(t, level = 0.05) {
    return this.since(t).some((b) => b.level > level);
  }

  // True once the last `ms` of the record since `t` stayed below `level`.
  quietSince(t, ms = 300, level = 0.005) {
    let run = 0;
    for (const b of this.since(t)) run = b.level < level ? run + 20 : 0;
    return run >= ms;
  }

  // True once `count` blocks since `t` carried `freq` at more than `amp`.
  toneSince(t, freq, amp = 0.02, count = 5) {
    return this.since(t).filter((b) => b.tones[freq] > amp).length >= count;
  }

  // The steady loudness of what played since `t`: the median of the blocks above half the
  // loudest one, so the ramps at the start and end of a sound do not count.
  steadyLevel(t) {
    const blocks = this.since(t);
    const top = Math.max(0, ...blocks.map((b) => b.level));
    const loud = blocks.map((b) => b.level).filter((l) => l > top / 2).sort((a, b) => a - b);
    return loud.length ? loud[Math.floor(loud.length / 2)] : 0;
  }

  // The median amplitude of `freq` over the blocks since `t` (and before `until`); NaN, which
  // compares false with anything, while there are none.
  toneLevel(freq, t, until = Infinity) {
    const v = this.since(t).filter((b) => b.at < until).map((b) => b.tones[freq]).sort((a, b) => a - b);
    return v.length ? v[Math.floor(v.length / 2)] : NaN;
  }

  stop() {
    this.proc.kill('SIGTERM');
  }
}

// ---- fonts

// The web fonts come from a public font service that the page's head links; what a run gets
// depends on the network. This sets the fonts regardless: 'generic' takes the service's links
// away, so that every text falls back to the generic families, as on a machine without network;
// 'stand-in' puts faces under the web fonts' family names in their place, made from fonts the
// machine has (narrower than the generic ones, as the web fonts are). Resolves once the faces
// are in use, with the family and load status of every face the page then has.
export async function useFonts(app, which) {
  return app.s.executeAsync(`
    const [which, done] = arguments;
    for (const link of document.querySelectorAll('link[rel=stylesheet], link[rel=preconnect]'))
      if (/^https?:/.test(link.href)) link.remove();
    document.getElementById('stand-in-fonts')?.remove();
    const faces = () => [...document.fonts].map((f) => [f.family.replace(/["']/g, ''), f.status]);
    if (which !== 'stand-in') {
      document.fonts.ready.then(() => done(faces()));
      return;
    }
    const style = document.createElement('style');
    style.id = 'stand-in-fonts';
    style.textContent = [['Sora', 'DejaVu Sans Condensed'], ['Inter', 'DejaVu Sans Condensed'],
      ['JetBrains Mono', 'DejaVu Sans Mono']]
      .map(([family, local]) => '@font-face { font-family: "' + family + '"; src: local("' + local + '"); }')
      .join('\\n');
    document.head.append(style);
    Promise.allSettled(['16px Sora', '16px Inter', '16px "JetBrains Mono"'].map((f) => document.fonts.load(f)))
      .then(() => document.fonts.ready)
      .then(() => done(faces()));
  `, [which]);
}
