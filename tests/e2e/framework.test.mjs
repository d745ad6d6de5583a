// The framework in a real window: the test program (app/tests/framework/shell_test_app) on the
// real GTK + WebKitGTK stack, driven through WebKitWebDriver.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startDriver, programPath, waitFor, xWindow } from './webdriver.mjs';

const TITLE = 'Brimtala — by Olvren Studio';
let driver;
let s;

before(async () => {
  driver = await startDriver();
  s = await driver.session(programPath('shell_test_app'));
});

after(async () => {
  await s?.close();
  await driver?.stop();
});

test('the window has its title, inner size and centred place', async () => {
  const win = await waitFor(() => xWindow(TITLE), { what: 'the window' });
  assert.equal(win.width, 760);
  assert.equal(win.height, 560);
  // The test desktop's screen is 1280 x 1024 and has no window manager frame.
  assert.equal(win.x, (1280 - 760) / 2);
  assert.equal(win.y, (1024 - 560) / 2);
  const inner = await s.execute('return [window.innerWidth, window.innerHeight]');
  assert.deepEqual(inner, [760, 560]);
  // The default icon: 16 x 16, transparent corner, opaque middle (ARGB cardinals).
  const icon = execFileSync('xprop', ['-id', win.id, '-f', '_NET_WM_ICON', '32c', '_NET_WM_ICON'], { encoding: 'utf8' });
  const values = icon.split('=')[1].split(',').map((v) => Number(v.trim()));
  assert.deepEqual(values.slice(0, 2), [16, 16]);
  assert.equal(values.length, 2 + 16 * 16);
  const pixel = (x, y) => values[2 + y * 16 + x] >>> 0;
  assert.ok(pixel(0, 0) >>> 24 < 16, 'corner not transparent');
  assert.equal(pixel(8, 8) >>> 24, 255);
});

test('the window shrinks to 600 x 440 and no further, and grows without limit', async () => {
  const sizes = [
    { ask: [300, 200], get: [600, 440] },
    { ask: [650, 500], get: [650, 500] },
    { ask: [1100, 900], get: [1100, 900] },
    { ask: [760, 560], get: [760, 560] },
  ];
  for (const { ask, get } of sizes) {
    await s.setWindowRect({ width: ask[0], height: ask[1] });
    const inner = await waitFor(async () => {
      const v = await s.execute('return [window.innerWidth, window.innerHeight]');
      return v[0] === get[0] && v[1] === get[1] ? v : undefined;
    }, { what: `inner size ${get} after asking for ${ask}`, timeoutMs: 10000 });
    assert.deepEqual(inner, get);
  }
});

test('the embedded page is served from the local origin', async () => {
  assert.equal(await s.url(), 'brimtala://localhost/index.html');
  await waitFor(() => s.execute('return document.readyState === "complete"'), { what: 'page load' });
  assert.equal(await s.title(), 'Brimtala — Olvren Studio');
  // The files the shell names come from the embedded table with their content types, and the
  // style sheet was applied.
  const files = await s.evaluate(`Promise.all(
    [...document.querySelectorAll('script[src], link[rel=stylesheet][href^="/"]')]
      .map((el) => el.getAttribute('src') ?? el.getAttribute('href'))
      .map(async (p) => { const r = await fetch(p); return [p, r.status, r.headers.get('content-type'), (await r.text()).length > 0]; }))`);
  const types = files.value.map(([p, status, type, nonEmpty]) => [p.split('.').pop(), status, type, nonEmpty]);
  assert.deepEqual(types.filter((t) => t[0] === 'js'), [['js', 200, 'text/javascript', true]]);
  const css = types.filter((t) => t[0] === 'css');
  for (const t of css) assert.deepEqual(t, ['css', 200, 'text/css', true]);
  const rules = await s.execute(`return [...document.styleSheets]
      .filter((sh) => sh.href && sh.href.startsWith('brimtala:'))
      .map((sh) => sh.cssRules.length)`);
  assert.equal(rules.length, css.length);
  for (const n of rules) assert.ok(n > 0, 'an embedded style sheet has no rules');
  // A missing file gets the page shell, as HTML.
  const missing = await s.evaluate(
    "fetch('/no/such/file.png').then(async (r) => [r.status, r.headers.get('content-type'), (await r.text()).slice(0, 15).toLowerCase()])",
  );
  assert.deepEqual(missing.value, [200, 'text/html', '<!doctype html>']);
});

test('invoke reaches the handler and gets its answer', async () => {
  const cases = [
    { expr: "window.__shell.invoke('echo', {a: 1, text: 'звук'})", value: { a: 1, text: 'звук' } },
    { expr: "window.__shell.invoke('echo')", value: {} },
    { expr: "window.__shell.invoke('echo_later', {n: [1, 2]})", value: { n: [1, 2] } },
    { expr: "window.__shell.invoke('fail', {why: 'no device'})", rejected: 'it failed: no device' },
    { expr: "window.__shell.invoke('foo')", rejected: 'Command foo not found' },
    { expr: "window.__shell.invoke('plugin:window|set_title', {title: 'x'})",
      rejected: 'Command plugin:window|set_title not allowed by ACL' },
    { expr: "window.__shell.invoke('plugin:app|name')", value: 'Brimtala' },
    { expr: "window.__shell.invoke('plugin:app|version')", value: '1.0.0' },
  ];
  for (const c of cases) {
    const r = await s.evaluate(c.expr);
    if ('rejected' in c) assert.deepEqual(r, { rejected: c.rejected }, c.expr);
    else assert.deepEqual(r, { value: c.value }, c.expr);
  }
  // The title bar keeps its configured text after the refused call.
  assert.ok(xWindow(TITLE));
});

test('many calls at once are each answered once, with their own answer', async () => {
  const r = await s.evaluate(`Promise.all(Array.from({length: 50}, (_, i) =>
      window.__shell.invoke(i % 2 ? 'echo' : 'echo_later', {i})))`);
  assert.deepEqual(r.value, Array.from({ length: 50 }, (_, i) => ({ i })));
});

test('an event emitted from another thread reaches a listen handler, and stops after unlisten', async () => {
  await s.evaluate(`(async () => {
    window.__got = [];
    window.__unlisten = await window.__shell.listen('test-event', (e) => window.__got.push(e));
  })()`);
  await s.evaluate("window.__shell.invoke('emit_from_thread', {event: 'test-event', payload: {n: 1}})");
  const got = await waitFor(async () => {
    const g = await s.execute('return window.__got');
    return g.length > 0 ? g : undefined;
  }, { what: 'the event' });
  assert.equal(got.length, 1);
  assert.equal(got[0].event, 'test-event');
  assert.deepEqual(got[0].payload, { n: 1 });
  assert.equal(typeof got[0].id, 'number');

  // The page's own emit reaches its listeners too.
  await s.evaluate("window.__shell.invoke('plugin:event|emit', {event: 'test-event', payload: 'from page'})");
  await waitFor(async () => (await s.execute('return window.__got.length')) === 2, { what: 'page emit' });

  await s.evaluate('window.__unlisten()');
  await s.evaluate("window.__shell.invoke('emit_from_thread', {event: 'test-event', payload: {n: 2}})");
  // A later event that is delivered proves the earlier one had its chance to arrive.
  await s.evaluate(`(async () => {
    window.__other = [];
    await window.__shell.listen('other-event', (e) => window.__other.push(e.payload));
  })()`);
  await s.evaluate("window.__shell.invoke('emit_from_thread', {event: 'other-event', payload: 3})");
  await waitFor(async () => (await s.execute('return window.__other.length')) === 1, { what: 'other event' });
  assert.equal(await s.execute('return window.__got.length'), 2);
});

test('a screenshot shows the whole view', async () => {
  const file = await s.screenshot(path.join(os.tmpdir(), `brimtala-framework-${process.pid}.png`));
  const png = await readFile(file);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  // IHDR: width and height, big-endian, right after the signature and chunk header.
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [760, 560]);
});

test('the page cannot replace itself with a local file', async () => {
  await s.execute("window.__marker = 'still here'; location.href = 'file:///etc/hostname';");
  // A later round trip through the loop proves the navigation had its chance.
  await s.evaluate("window.__shell.invoke('echo_later', {})");
  assert.equal(await s.url(), 'brimtala://localhost/index.html');
  assert.equal(await s.execute('return window.__marker'), 'still here');
});
