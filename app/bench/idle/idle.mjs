// What waiting costs: the program's whole process tree and the sound server side by side, in %
// of one core, while nothing plays, beside what the sound server's own tools cost for the same
// path. Run inside the test desktop (app/bench/idle/run does that):
//   BRIMTALA_BUILD_DIR=build node app/bench/idle/idle.mjs [windows] [seconds] [rows]
//
// CPU is read from /proc/<pid>/stat (utime + stime) of every process of the tree and of the
// server before and after each window; a process that starts inside a window counts from zero.
// The sound server is every pulseaudio, pipewire, pipewire-pulse and wireplumber process of this
// desktop (the same XDG_RUNTIME_DIR).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  APP_ID, MAIN_TITLE, Monitor, STORE_NAME, settings, sound, tone, waitFor, xdotool,
} from '../../../tests/e2e/page_support.mjs';
import { repoRoot, xWindow } from '../../../tests/e2e/webdriver.mjs';

const windows = Number(process.argv[2] || 3);
const seconds = Number(process.argv[3] || 20);
const only = (process.argv[4] || '').split(',').filter(Boolean);
const settleMs = 5000;
const build = process.env.BRIMTALA_BUILD_DIR ?? path.join(repoRoot, 'build');
const program = path.resolve(build, 'app/src/main/brimtala');
const hz = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const serverNames = new Set(['pulseaudio', 'pipewire', 'pipewire-pulse', 'wireplumber']);
const HOTKEY = 'ctrl+shift+k';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pactl = (...args) => execFileSync('pactl', args, { encoding: 'utf8' }).trim();

// ---- /proc

// pid -> { ppid, comm, ticks } of every process that can be read now.
function processes() {
  const all = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'latin1');
    } catch {
      continue; // gone meanwhile
    }
    const close = stat.lastIndexOf(')');
    const f = stat.slice(close + 2).split(' '); // f[0] is field 3 of stat(5)
    all.set(Number(entry), {
      ppid: Number(f[1]),
      comm: stat.slice(stat.indexOf('(') + 1, close),
      ticks: Number(f[11]) + Number(f[12]),
    });
  }
  return all;
}

function tree(all, root) {
  const pids = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, p] of all) {
      if (!pids.has(pid) && pids.has(p.ppid)) {
        pids.add(pid);
        grew = true;
      }
    }
  }
  return [...pids].filter((p) => all.has(p));
}

function serverPids() {
  const mine = `XDG_RUNTIME_DIR=${process.env.XDG_RUNTIME_DIR}`;
  return [...processes()].filter(([pid, p]) => {
    if (!serverNames.has(p.comm)) return false;
    try {
      return readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(mine);
    } catch {
      return false;
    }
  }).map(([pid]) => pid);
}

// One window: % of one core of the program's tree (null: no program) and of the server.
async function window(root, server) {
  const before = processes();
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const after = processes();
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  if (root !== null && !after.has(root)) return null;  // what was measured ended meanwhile
  const used = (pids) => pids.reduce((sum, pid) => {
    const end = after.get(pid)?.ticks ?? before.get(pid)?.ticks ?? 0;
    return sum + end - (before.get(pid)?.ticks ?? 0);
  }, 0);
  const pct = (ticks) => (100 * ticks) / hz / elapsed;
  const prog = root === null ? null
    : pct(used([...new Set([...tree(before, root), ...tree(after, root)])]));
  return { program: prog, server: pct(used(server)) };
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const rows = [];
async function measure(key, label, root) {
  const server = serverPids();
  if (server.length === 0) throw new Error('no sound server process found');
  const w = [];
  for (let i = 0; i < windows; i++) {
    const one = await window(root, server);
    if (one) w.push(one);
    else console.error(`${key}: process ${root} ended during window ${i + 1}; window dropped`);
  }
  if (w.length === 0) throw new Error(`${key}: no window completed`);
  const row = {
    key, label,
    program: root === null ? null : median(w.map((x) => x.program)),
    server: median(w.map((x) => x.server)),
    total: median(w.map((x) => (x.program ?? 0) + x.server)),
    windows: w,
  };
  rows.push(row);
  console.error(`${key}: ${w.map((x) => `${x.program?.toFixed(2) ?? '—'}/${x.server.toFixed(2)}`).join(' ')}`);
}
const wanted = (...keys) => only.length === 0 || keys.some((k) => only.includes(k));

// ---- devices

// name -> description of the server's sinks or sources.
function descriptions(kind) {
  const out = new Map();
  let name = null;
  for (const line of pactl('list', kind).split('\n')) {
    const n = /^\s*Name: (.*)$/.exec(line);
    if (n) name = n[1];
    const d = /^\s*Description: (.*)$/.exec(line);
    if (d && name !== null) {
      out.set(name, d[1]);
      name = null;
    }
  }
  return out;
}

function firstNamed(map, description) {
  for (const [name, d] of map) if (d === description) return name;
  throw new Error(`no device "${description}"`);
}

// ---- processes started here, ended by their id

// Gone, or a zombie nobody has reaped yet.
function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
  } catch {
    return true;
  }
}

// The root first, then the rest (the pacat pair is a shell and its two children).
async function endTree(root) {
  const pids = tree(processes(), root);
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
  await waitFor(() => pids.every(ended), { timeoutMs: 10000, what: 'the processes to end' }).catch(() => {
    for (const pid of pids) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // gone
      }
    }
  });
}

async function stopMonitor(monitor) {
  const { pid } = monitor.proc;
  monitor.stop();
  await waitFor(() => ended(pid), { what: 'the recorder to end' });
}

// The program, normal build, on a library folder of its own; resolves once its window is up and
// it has had time to start.
async function startProgram(home, library) {
  mkdirSync(path.join(home, APP_ID), { recursive: true });
  writeFileSync(path.join(home, APP_ID, STORE_NAME), JSON.stringify(library, null, 2));
  const log = openSync(path.join(home, 'program.log'), 'w');
  const child = spawn(program, [], {
    env: { ...process.env, XDG_DATA_HOME: home },
    stdio: ['ignore', log, log],
  });
  await waitFor(() => xWindow(MAIN_TITLE), { timeoutMs: 30000, what: 'the program\'s window' });
  await sleep(settleMs);
  return child.pid;
}

async function heard(monitor, freq, what, act = () => {}, timeoutMs = 30000) {
  const t0 = Date.now();
  await waitFor(async () => {
    act();
    return waitFor(() => monitor.toneSince(t0, freq), { timeoutMs: 1500 }).catch(() => false);
  }, { timeoutMs, what });
  return t0;
}

// A path from the microphone to the virtual device, measured: heard before the windows, and
// looked at again after them, so that a row is flagged when what it measured stopped carrying.
async function measurePath(key, label, root, device) {
  const before = new Monitor(device, { freqs: [440] });
  await heard(before, 440, `${key}: the microphone on the virtual device`);
  await stopMonitor(before);
  await sleep(settleMs);
  await measure(key, label, root);
  const after = new Monitor(device, { freqs: [440] });
  const still = await heard(after, 440, '', () => {}, 30000).then(() => true, () => false);
  await stopMonitor(after);
  if (!still) {
    rows[rows.length - 1].label += ' (NOT carrying sound after the windows)';
    console.error(`${key}: the microphone was no longer heard on the virtual device afterwards`);
  }
}

// ---- the table

const scratch = mkdtempSync(path.join(os.tmpdir(), 'brimtala-idle-'));
try {
  const serverName = /^Server Name: (.*)$/m.exec(pactl('info'))?.[1] ?? 'unknown';
  const sinks = descriptions('sinks');
  const sources = descriptions('sources');
  const speakers = pactl('get-default-sink');
  const mic = pactl('get-default-source');
  const micName = sources.get(mic);
  const cable = firstNamed(sinks, 'CABLE Input');
  const click = tone(scratch, 'click.wav', { seconds: 1, freq: 440, amp: 0.5, rate: 48000 });

  if (wanted('server')) await measure('server', 'server with no client', null);

  if (wanted('started', 'played')) {
    const home = path.join(scratch, 'played');
    const pid = await startProgram(home, {
      sounds: [sound({ id: 'k', name: 'Клик', path: click, hotkey: 'Ctrl+Shift+KeyK' })],
      settings: settings(),
    });
    try {
      if (wanted('started')) await measure('started', 'program started, nothing played yet', pid);
      if (wanted('played')) {
        const monitor = new Monitor(speakers, { freqs: [440] });
        // The page registers the hotkey on its own after start-up: pressed until it plays.
        const t0 = await heard(monitor, 440, 'the sound on the hotkey', () => xdotool('key', HOTKEY));
        await waitFor(() => monitor.quietSince(t0, 500), { what: 'the sound to end' });
        await stopMonitor(monitor);
        await sleep(settleMs);
        await measure('played', 'program idle after one sound has played', pid);
      }
    } finally {
      await endTree(pid);
    }
  }

  if (wanted('mixer')) {
    const home = path.join(scratch, 'mixer');
    const pid = await startProgram(home, {
      sounds: [],
      settings: settings({ micDevice: micName, virtualDevice: 'CABLE Input' }),
    });
    try {
      await measurePath('mixer', 'mixer configured (microphone + virtual device), nothing playing',
        pid, cable);
    } finally {
      await endTree(pid);
    }
  }

  if (wanted('pacat')) {
    await sleep(settleMs);
    const pair = spawn('sh', ['-c',
      `pacat --record --latency-msec=10 -d '${mic}' | pacat --playback --latency-msec=20 -d '${cable}'`],
    { stdio: 'ignore' });
    try {
      await measurePath('pacat', 'reference: pacat --record --latency-msec=10 piped into pacat --playback --latency-msec=20, same devices', pair.pid, cable);
    } finally {
      await endTree(pair.pid);
    }
  }

  if (wanted('loopback')) {
    await sleep(settleMs);
    const module = pactl('load-module', 'module-loopback', `source=${mic}`, `sink=${cable}`, 'latency_msec=30');
    try {
      await measurePath('loopback', 'reference: the server\'s module-loopback at 30 ms, same devices', null, cable);
    } finally {
      pactl('unload-module', module);
    }
  }

  const f = (x) => (x === null ? '—' : x.toFixed(2));
  const names = [...new Set(serverPids().map((pid) => processes().get(pid)?.comm))].join(', ');
  console.log(`${serverName} (${names}); % of one core, median of ${windows} windows of ${seconds} s`);
  console.log('| state | program | sound server | total |');
  console.log('|---|---|---|---|');
  for (const r of rows) {
    const n = r.windows.length === windows ? '' : ` (${r.windows.length} windows)`;
    console.log(`| ${r.label}${n} | ${f(r.program)} | ${f(r.server)} | ${f(r.total)} |`);
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
