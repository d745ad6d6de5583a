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
import { existsSync } from 'node:fs';
import net from 'node:net';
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

async function request(base, method, url, body) {
  const res = await fetch(base + url, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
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
  async close() {
    try {
      await request(this.base, 'DELETE', `/session/${this.id}`);
    } catch {
      // the program may already have gone
    }
  }
}

export async function startDriver({ binary = '/usr/bin/WebKitWebDriver' } = {}) {
  if (!process.env.DISPLAY) throw new Error('no DISPLAY: run inside scripts/test-desktop');
  const port = await freePort();
  const proc = spawn(binary, [`--port=${port}`, '--host=127.0.0.1'], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const base = `http://127.0.0.1:${port}`;
  await waitFor(
    async () => {
      if (proc.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${stderr}`);
      return (await request(base, 'GET', '/status')).ready === true;
    },
    { what: 'WebKitWebDriver' },
  );
  return {
    base,
    // Launches `program` with `args`; the program must be built with automation allowed.
    async session(program, args = []) {
      const value = await request(base, 'POST', '/session', {
        capabilities: {
          alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args } },
        },
      });
      const s = new Session(base, value.sessionId);
      await s.setTimeouts({ script: 30000 });
      return s;
    },
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        await Promise.race([new Promise((r) => proc.once('exit', r)), sleep(3000)]);
        if (proc.exitCode === null) proc.kill('SIGKILL');
      }
    },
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
