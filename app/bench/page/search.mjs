// Search typing latency over 500 tiles, measured inside the page of the real program:
//   BRIMTALA_BUILD_DIR=build scripts/test-desktop node app/bench/page/search.mjs [rounds]
//
// Each step sets the search input's value and sends its input event (what a key press does),
// then times, from just before the event: the event's handling (the grid re-rendered into the
// document), the next animation frame (style and layout about to be painted) and the first task
// after that frame (painted). A round types a query letter by letter, then clears it, which brings
// every tile back anew.
import { launch } from '../../../tests/e2e/page_support.mjs';
import { benchLibrary, median, percentile } from './library.mjs';

const rounds = Number(process.argv[2] ?? 15);
const STEPS = ['з', 'зв', 'зву', 'звук', 'звук 0', 'звук 04', 'звук 048', 'нет такого', ''];

const app = await launch({ library: benchLibrary(500) });
try {
  const samples = await app.s.executeAsync(`
    const [steps, rounds, done] = arguments;
    const input = document.querySelector('.search-input');
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    const step = (q) => new Promise((resolve) => {
      const t0 = performance.now();
      setValue.call(input, q);
      input.dispatchEvent(new Event('input', { bubbles: true }));
      const handled = performance.now() - t0;
      requestAnimationFrame(() => {
        const frame = performance.now() - t0;
        setTimeout(() => resolve({ q, handled, frame, painted: performance.now() - t0,
          tiles: document.querySelectorAll('.sound-grid .sound-tile:not(.add-tile)').length }), 0);
      });
    });
    (async () => {
      const out = [];
      for (let r = 0; r < rounds; r++) for (const q of steps) out.push(await step(q));
      done(out);
    })();`, [STEPS, rounds]);

  const tilesFor = new Map(samples.map((s) => [s.q, s.tiles]));
  console.log(`search over 500 tiles, ${rounds} rounds; ms from the input event (median / p95)`);
  console.log('  query          tiles  handled       frame         painted');
  const row = (label, list) => {
    const cell = (k) => `${median(list.map((s) => s[k])).toFixed(1)} / ${percentile(list.map((s) => s[k]), 95).toFixed(1)}`.padEnd(14);
    return `  ${label.padEnd(14)} ${String(list[0].tiles).padStart(5)}  ${cell('handled')}${cell('frame')}${cell('painted')}`;
  };
  for (const q of STEPS) console.log(row(q === '' ? '(cleared)' : q, samples.filter((s) => s.q === q)));
  const all = samples;
  console.log(`  every step: painted median ${median(all.map((s) => s.painted)).toFixed(1)} ms, p95 ${percentile(all.map((s) => s.painted), 95).toFixed(1)} ms`);
  if (tilesFor.get('') !== 500 || tilesFor.get('нет такого') !== 0) throw new Error('the search did not filter');
} finally {
  await app.close();
}
