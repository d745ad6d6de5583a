// The origin check in a real window: the framework's test program (shell_test_app) started on a
// document of another origin, which keeps posting calls while the window loads the program's own
// page (a load asked for from outside the page, as WebDriver's, changes the view's address at
// once). What reached the handler is asked from the handler itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDriver, programPath, waitFor } from './webdriver.mjs';

const FOREIGN = 'brimtala://elsewhere/index.html';
const HOME = 'brimtala://localhost/index.html';
let driver;
let s;

before(async () => {
  driver = await startDriver();
  s = await driver.session(programPath('shell_test_app'), ['--test-page', '--page', FOREIGN]);
  await waitFor(async () => (await s.url()) === FOREIGN &&
    (await s.execute('return document.readyState === "complete" && !!window.__shell')),
  { what: 'the foreign document' });
});

after(async () => {
  await s?.close();
  await driver?.stop();
});

test('a document of another origin gets no plugin operation and no command', async () => {
  for (const name of ['plugin:app|name', 'ping', 'echo']) {
    assert.deepEqual(await s.evaluate(`window.__shell.invoke('${name}', {tag: 'foreign'})`),
      { rejected: `Command ${name} not allowed by ACL` });
  }
});

test('calls posted while the foreign document navigates to the local page are all refused', async () => {
  await s.execute(`
    const post = () => window.__shell.invoke('echo', { tag: 'foreign' }).catch(() => {});
    (async () => {
      for (;;) {
        for (let i = 0; i < 20; i++) post();
        await new Promise((r) => setTimeout(r, 0));
      }
    })();`);
  await s.navigate(HOME);
  await waitFor(async () => (await s.url()) === HOME &&
    (await s.execute('return document.readyState === "complete" && !!window.__shell')),
  { what: 'the local page' });
  assert.deepEqual(await s.evaluate("window.__shell.invoke('echo', {tag: 'local'})"),
    { value: { tag: 'local' } });
  assert.deepEqual(await s.evaluate("window.__shell.invoke('tags_seen')"), { value: ['local'] });
});
