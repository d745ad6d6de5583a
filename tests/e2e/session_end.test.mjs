// A program that WebDriver started ends with its session: the driver answers the session's end
// and the program is gone while the driver still runs, so a run never waits on a program that
// nobody drives any more.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDriver, programPath, waitFor, alive } from './webdriver.mjs';

const cases = [
  { program: 'shell_test_app', args: ['--test-page'] },
  { program: 'brimtala-automation', args: [] },
];

for (const c of cases) {
  test(`ending the session ends ${c.program}`, async () => {
    const home = mkdtempSync(path.join(os.tmpdir(), 'brimtala-session-end-'));
    const driver = await startDriver({ env: { XDG_DATA_HOME: home } });
    try {
      const s = await driver.session(programPath(c.program), c.args);
      await waitFor(() => s.execute('return document.readyState === "complete" && !!window.__shell'),
        { what: 'the page' });
      const programs = [...driver.launched];
      assert.equal(programs.length, 1, `the driver launched ${programs.join(', ')}`);
      await s.end();
      await waitFor(() => !alive(programs[0]), { what: `${c.program} to end` });
      assert.ok(alive(driver.pid), 'the driver itself ended');
    } finally {
      await driver.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
}
