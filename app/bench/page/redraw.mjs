// What one small change costs with a large library, measured inside the page of the real program:
//   BRIMTALA_BUILD_DIR=build scripts/test-desktop node app/bench/page/redraw.mjs [rounds] [sounds]
//
// The same actions over a library of 20 sounds are measured first, in the same run: what is left
// of a step there is the web view's own frame, which the library's size must not add to.
//
// Three actions that change nothing in the grid: a step of the master slider, a key typed into
// the sound editor's name, and opening a tile's menu. Each is timed from just before its event
// to: the page's render committed (the microtask in which React finishes the event's update),
// the next animation frame, and the first task after that frame (painted). With every tile
// drawn again on each of them, each costs in proportion to the library.
import { launch } from '../../../tests/e2e/page_support.mjs';
import { benchLibrary, median, percentile } from './library.mjs';

const rounds = Number(process.argv[2] ?? 30);
const large = Number(process.argv[3] ?? 2000);

async function measure(count) {
  const app = await launch({ library: benchLibrary(count) });
  try {
    await app.waitFind('.sound-grid .sound-tile:not(.add-tile)');
    // A page that draws every tile on each step needs far longer than the usual limit.
    await app.s.setTimeouts({ script: 600000 });
    const samples = await app.s.executeAsync(`
      const [rounds, done] = arguments;
      const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      const nextTask = () => new Promise((r) => setTimeout(r, 0));
      const timed = (action, act) => new Promise((resolve) => {
        const t0 = performance.now();
        act();
        queueMicrotask(() => {
          const rendered = performance.now() - t0;
          requestAnimationFrame(() => {
            const frame = performance.now() - t0;
            setTimeout(() => resolve({ action, rendered, frame, painted: performance.now() - t0 }), 0);
          });
        });
      });
      const input = (el, value) => {
        setValue.call(el, value);
        el.dispatchEvent(new Event('input', { bubbles: true }));
      };
      const menuButton = (i) => document.querySelectorAll('.sound-grid .tile-menu-btn')[i];
      (async () => {
        const out = [];
        const slider = document.querySelector('.player-bar .volume-slider');
        for (let r = 0; r < rounds; r++) {
          out.push(await timed('master slider step', () => input(slider, String(50 + (r % 2)))));
        }
        for (let r = 0; r < rounds; r++) {
          out.push(await timed('menu open', () => menuButton(r % 10).click()));
          if (!document.querySelector('.context-menu')) throw new Error('no menu opened');
          document.body.click();
          await nextTask();
        }
        menuButton(0).click();
        await nextTask();
        [...document.querySelectorAll('.context-menu button')].find((b) => b.textContent.includes('Изменить')).click();
        await nextTask();
        const name = document.querySelector('.modal-card input[type=text]');
        const base = name.value;
        for (let r = 0; r < rounds; r++) {
          const typed = base + 'абвгдежзик'.slice(0, (r % 10) + 1);
          out.push(await timed('editor keystroke', () => input(name, typed)));
          if (name.value !== typed) throw new Error('the editor did not take the key');
        }
        done(out);
      })().catch((e) => done({ error: String(e) }));`, [rounds]);
    if (samples.error) throw new Error(samples.error);

    console.log(`redraws with ${count} tiles, ${rounds} of each; ms from the event (median / p95)`);
    console.log('  action               rendered      frame         painted');
    const cell = (list, k) => `${median(list.map((s) => s[k])).toFixed(1)} / ${percentile(list.map((s) => s[k]), 95).toFixed(1)}`.padEnd(14);
    for (const action of ['master slider step', 'editor keystroke', 'menu open']) {
      const list = samples.filter((s) => s.action === action);
      console.log(`  ${action.padEnd(20)} ${cell(list, 'rendered')}${cell(list, 'frame')}${cell(list, 'painted')}`);
    }
  } finally {
    await app.close();
  }
}

await measure(20);
await measure(large);
