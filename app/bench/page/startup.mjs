// Process start to the main view drawn, with a library of 500 sounds, in the real program on
// the test desktop:
//   BRIMTALA_BUILD_DIR=build scripts/test-desktop node app/bench/page/startup.mjs [runs] [sounds]
//
// The process start is the kernel's start time of the program (10 ms steps); the main view is
// drawn at the page's first contentful paint, which is the main view itself because the shell
// drawn before it is empty. Also given: process start to the page's navigation start (the native
// start-up and the web processes) and navigation start to the paint (the page).
import { readFileSync } from 'node:fs';
import { launch, programPids, waitFor } from '../../../tests/e2e/page_support.mjs';
import { benchLibrary, median } from './library.mjs';

const runs = Number(process.argv[2] ?? 10);
const count = Number(process.argv[3] ?? 500);
const ticksPerSecond = 100; // USER_HZ on Linux

function processStartEpochMs(pid) {
  // Field 22 of stat, counted after the command name, which may hold spaces.
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const startTicks = Number(fields[19]);
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  const bootEpochMs = Date.now() - uptime * 1000;
  return bootEpochMs + (startTicks * 1000) / ticksPerSecond;
}

const library = benchLibrary(count);
const rows = [];
for (let i = 0; i < runs; i++) {
  const app = await launch({ library });
  try {
    const [pid] = programPids(app.program, app.home);
    const started = processStartEpochMs(pid);
    // The view is in the document before it is painted.
    const page = await waitFor(async () => {
      const p = await app.execute(`
      const fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
      return { origin: performance.timeOrigin, paint: fcp ? fcp.startTime : null,
               tiles: document.querySelectorAll('.sound-grid .sound-tile:not(.add-tile)').length,
               main: !!document.querySelector('.topbar') };`);
      return p.paint === null ? undefined : p;
    }, { what: 'the first paint' });
    if (!page.main || page.tiles !== count) {
      throw new Error(`run ${i + 1}: not the main view with ${count} tiles: ${JSON.stringify(page)}`);
    }
    rows.push({
      total: page.origin + page.paint - started,
      native: page.origin - started,
      page: page.paint,
    });
  } finally {
    await app.close();
  }
}

const fmt = (key) => `${median(rows.map((r) => r[key])).toFixed(0)} ms`;
console.log(`page start-up, ${count} sounds, ${runs} runs (medians)`);
console.log(`  process start -> main view drawn:   ${fmt('total')}`);
console.log(`  process start -> navigation start:  ${fmt('native')}`);
console.log(`  navigation start -> main view drawn: ${fmt('page')}`);
console.log(`  all runs (total): ${rows.map((r) => r.total.toFixed(0)).join(' ')}`);
