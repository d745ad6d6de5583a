// A small WebDriver client for WebKitWebDriver (Node 20, no dependencies), shared by every
// end-to-end test here. It starts the driver, opens a session that launches the program under
// test, runs scripts in its page, and takes screenshots.
//
//   import { startDriver, programPath } from './webdriver.mjs';
//   const driver = await startDriver();
//   const s = await driver.session(programPath('shell_test_app'), ['--test-page']);
//   await s.execute('return document.title');
//   await s.close(); await driver.stop();
import { spawn, execFileSync } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import { closeSync, existsSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');

// Build outputs, in the build folder named by BRIMTALA_BUILD_DIR (default: build/).
export function programPath(name) {
  const build = process.env.BRIMTALA_BUILD_DIR ?? path.join(repoRoot, 'build');
  const candidates = [
    path.join(build, 'app/src/main', name),
    path.join(build, 'app/tests/framework', name),
  ];
  const found = candidates.find((p) => existsSync(p));
  if (!found) throw new Error(`${name} is not built in ${build}`);
  return found;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it returns a value other than undefined, or fails after `timeoutMs`.
export async function waitFor(probe, { timeoutMs = 20000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v !== undefined && v !== false) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await sleep(intervalMs);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

class WebDriverError extends Error {
  constructor(status, value) {
    super(`WebDriver ${status}: ${value?.error ?? ''} ${value?.message ?? JSON.stringify(value)}`);
    this.value = value;
  }
}

// No answer within this long is a hung driver or program: the request fails instead of waiting.
const REQUEST_LIMIT_MS = 120000;

async function request(base, method, url, body, { timeoutMs = REQUEST_LIMIT_MS } = {}) {
  const res = await fetch(base + url, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await res.text();
  const json = text ? JSON.parse(text) : {};
  if (!res.ok) throw new WebDriverError(res.status, json.value);
  return json.value;
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }
  cmd(method, url, body) {
    return request(this.base, method, `/session/${this.id}${url}`, body);
  }
  // Runs `script` as a function body in the page; `arguments` holds `args`.
  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }
  // The last argument of the script is the callback that ends it.
  executeAsync(script, args = []) {
    return this.cmd('POST', '/execute/async', { script, args });
  }
  // Awaits a promise in the page; a rejection comes back as { rejected: reason }.
  evaluate(expression) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(() => (${expression}))
         .then((value) => done({ value }), (e) => done({ rejected: typeof e === 'string' ? e : String(e) }));`,
    );
  }
  navigate(url) {
    return this.cmd('POST', '/url', { url });
  }
  title() {
    return this.cmd('GET', '/title');
  }
  url() {
    return this.cmd('GET', '/url');
  }
  windowRect() {
    return this.cmd('GET', '/window/rect');
  }
  setWindowRect(rect) {
    return this.cmd('POST', '/window/rect', rect);
  }
  async screenshot(file) {
    const b64 = await this.cmd('GET', '/screenshot');
    await writeFile(file, Buffer.from(b64, 'base64'));
    return file;
  }
  setTimeouts(t) {
    return this.cmd('POST', '/timeouts', t);
  }
  // Ends the session; the driver then closes the program's window, which ends the program.
  end({ timeoutMs = 30000 } = {}) {
    return request(this.base, 'DELETE', `/session/${this.id}`, undefined, { timeoutMs });
  }
  async close() {
    try {
      await this.end();
    } catch {
      // the program may already have gone; the driver's stop() ends whatever is left
    }
  }
}

// The process ids whose parent is `ppid`.
function childrenOf(ppid) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
      const stat = readFileSync(`/proc/${entry}/stat`, 'latin1');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === ppid) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// A process that has ended but is not reaped yet (a zombie) counts as gone.
export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

function signal(target, sig) {
  try {
    process.kill(target, sig);
  } catch {
    // already gone
  }
}

// Drivers of this test file still running, by process group. A test file the runner ends on its
// time limit runs no after(): what it started is ended as it goes, so that nothing it launched
// stays on the desktop for the next file.
const running = new Set();
function endAllNow() {
  for (const group of running) signal(-group, 'SIGKILL');
  running.clear();
}
process.once('exit', endAllNow);
for (const sig of ['SIGTERM', 'SIGINT']) {
  process.once(sig, () => {
    endAllNow();
    process.kill(process.pid, sig);
  });
}

// `env` is added to the driver's environment, which it passes on to the programs it launches.
export async function startDriver({ binary = '/usr/bin/WebKitWebDriver', env = {} } = {}) {
  if (!process.env.DISPLAY) throw new Error('no DISPLAY: run inside scripts/test-desktop');
  const port = await freePort();
  // The driver's standard error goes to a file: the programs it launches inherit it, and a pipe
  // that one of them kept open would keep this test file from ending. Its own process group holds
  // the driver and what it launches, so that all of it can be ended at once.
  const logDir = mkdtempSync(path.join(os.tmpdir(), 'brimtala-webdriver-'));
  const logFile = path.join(logDir, 'stderr.log');
  const log = openSync(logFile, 'w');
  let proc;
  try {
    proc = spawn(binary, [`--port=${port}`, '--host=127.0.0.1'], {
      stdio: ['ignore', 'ignore', log],
      env: { ...process.env, ...env },
      detached: true,
    });
  } finally {
    closeSync(log);
  }
  running.add(proc.pid);
  const exited = new Promise((r) => proc.once('exit', r));
  const stderr = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
  const launched = new Set();
  const base = `http://127.0.0.1:${port}`;

  async function stop() {
    // The programs first: each gets the time to do its exit work, which a session's end or
    // SIGTERM starts, before it is killed.
    for (const pid of childrenOf(proc.pid)) launched.add(pid);
    const programs = [...launched];
    const gone = (limit) => waitFor(() => programs.every((pid) => !alive(pid)),
      { what: 'the launched programs to end', timeoutMs: limit }).then(() => true, () => false);
    if (!(await gone(10000))) {
      for (const pid of programs) signal(pid, 'SIGTERM');
      if (!(await gone(10000))) for (const pid of programs) signal(pid, 'SIGKILL');
    }
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      await Promise.race([exited, sleep(3000)]);
    }
    // Whatever else the group still holds (the driver itself, the programs' helper processes).
    signal(-proc.pid, 'SIGKILL');
    running.delete(proc.pid);
    rmSync(logDir, { recursive: true, force: true });
  }

  try {
    await waitFor(
      async () => {
        if (proc.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${stderr()}`);
        return (await request(base, 'GET', '/status', undefined, { timeoutMs: 5000 })).ready === true;
      },
      { what: 'WebKitWebDriver' },
    );
  } catch (e) {
    await stop();
    throw e;
  }
  return {
    base,
    pid: proc.pid,
    // The programs this driver's sessions launched, by process id.
    launched,
    // Launches `program` with `args`; the program must be built with automation allowed.
    async session(program, args = []) {
      let value;
      try {
        value = await request(base, 'POST', '/session', {
          capabilities: {
            alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args } },
          },
        });
      } finally {
        for (const pid of childrenOf(proc.pid)) launched.add(pid);
      }
      const s = new Session(base, value.sessionId);
      await s.setTimeouts({ script: 30000 });
      return s;
    },
    stderr,
    // Ends the programs its sessions launched, then the driver, whatever state they are in.
    stop,
  };
}

// The X window whose title is `title`, with its inner geometry from xwininfo.
export function xWindow(title) {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  const line = tree.split('\n').find((l) => l.includes(`"${title}"`));
  if (!line) return undefined;
  const id = line.trim().split(/\s+/)[0];
  const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return {
    id,
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
  };
}
