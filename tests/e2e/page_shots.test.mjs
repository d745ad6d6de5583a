// Screenshots of the real window under Xvfb, for people to look at (saved outside the
// repository, in SHOTS_DIR), and the layout facts they rest on: tile columns at the two window
// widths, the menu at the pointer, the dialogs over the view.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { launch, scratchDir, settings, sound, tone, waitFor } from './page_support.mjs';

const dir = scratchDir('shots');
after(() => rmSync(dir, { recursive: true, force: true }));

const TILE = '.sound-grid .sound-tile:not(.add-tile)';

function pngSize(file) {
  const png = readFileSync(file);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  return [png.readUInt32BE(16), png.readUInt32BE(20)];
}

// The distinct left edges of the grid's cells, and whether the main area scrolls.
const grid = (app) => app.execute(`
  const cells = [...document.querySelectorAll('.sound-grid > *')];
  const main = document.querySelector('.main-area');
  return { columns: new Set(cells.map((c) => Math.round(c.getBoundingClientRect().left))).size,
           scrolls: main.scrollHeight > main.clientHeight };`);

test('the first-run dialog', async () => {
  const app = await launch();
  try {
    const file = await app.shot('first-run');
    assert.deepEqual(pngSize(file), [760, 560]);
    // The card fits the window and sits inside it.
    const box = await app.execute(`const r = document.querySelector('.modal-card').getBoundingClientRect();
      return [r.left, r.right, r.width];`);
    assert.equal(box[2], 440);
    assert.ok(box[0] >= 0 && box[1] <= 760, JSON.stringify(box));
  } finally {
    await app.close();
  }
});

test('the main view at both widths, the context menu, the editor and the settings dialog', async () => {
  const long = tone(dir, 'long.wav', { seconds: 20, freq: 440, amp: 0.05 });
  const names = ['Гудок', 'Аплодисменты', 'Барабанная дробь', 'Кот мяукает', 'Сирена', 'Смех зала',
    'Фанфары', 'Ба-дум-тсс', 'Сверчки', 'Вау', 'Дверь скрипит', 'Очень длинное название звука для проверки'];
  const colors = ['#7c3aed', '#e0aaff', '#4ee6a8', '#ff5d8f', '#ffd166', '#5cc8ff'];
  const hotkeys = ['Ctrl+Shift+KeyQ', 'Alt+Digit7', undefined, 'Super+ArrowLeft', 'Ctrl+F5'];
  const app = await launch({
    library: {
      categories: [{ id: 'general', name: 'Общее' }, { id: 'memes', name: 'Мемы' }],
      sounds: names.map((name, i) => sound({
        id: `s${i}`, name, path: long, color: colors[i % 6], categoryId: i % 3 ? 'general' : 'memes',
        ...(hotkeys[i] ? { hotkey: hotkeys[i] } : {}),
      })),
      settings: settings({ primaryDevice: 'Headphones' }),
    },
  });
  try {
    // One sound playing, so the tile's playing look and the chip are in the picture.
    await app.click(`${TILE} .tile-name`, 'Аплодисменты');
    await app.waitFind('.active-chip');
    for (const { width, height, columns } of [{ width: 760, height: 560, columns: 3 }, { width: 600, height: 440, columns: 2 }]) {
      await app.resize(width, height);
      const file = await app.shot(`main-${width}x${height}`);
      assert.deepEqual(pngSize(file), [width, height]);
      const got = await grid(app);
      assert.deepEqual(got, { columns, scrolls: true }, `${width} x ${height}`);
    }
    await app.resize(760, 560);

    // The menu's corner sits where the pointer clicked (its layout box: the entry animation
    // scales it for a moment).
    await app.execute(`window.__click = null;
      window.addEventListener('click', (e) => { window.__click = [e.clientX, e.clientY]; }, { capture: true, once: true });`);
    const ref = await app.execute(`return document.querySelectorAll('${TILE} .tile-menu-btn')[4]`);
    await app.s.cmd('POST', `/element/${Object.values(ref)[0]}/click`, {});
    await app.waitFind('.context-menu');
    const at = await app.execute(`const m = document.querySelector('.context-menu');
      return [window.__click, [m.offsetLeft, m.offsetTop]];`);
    assert.deepEqual(at[1], at[0]);
    assert.deepEqual(await app.texts('.context-menu button'), ['Изменить', 'Горячая клавиша', 'Удалить']);
    // The menu button does not play its tile.
    assert.deepEqual(await app.texts('.active-chip'), ['Аплодисменты']);
    await app.shot('context-menu');

    await app.click('.context-menu button', 'Изменить');
    await app.waitFind('.modal-title', 'Настройка звука');
    assert.equal(await app.find('.context-menu'), null);
    await app.shot('editor');
    await app.click('.modal-actions .btn-ghost', 'Отмена');
    await app.gone('.modal-overlay');

    await app.click('.sidebar .cat-add');
    await app.waitFind('.modal-title', 'Новая категория');
    await app.shot('new-category');
    await app.click('.modal-actions .btn-ghost', 'Отмена');
    await app.gone('.modal-overlay');

    await app.click('.topbar .icon-btn');
    await app.waitFind('.modal-title', 'Настройки звука');
    await app.choose('.modal-card', 1, 'Sine source at 440 Hz');
    await app.choose('.modal-card', 2, 'CABLE Input ✓ похоже на виртуальное устройство');
    await app.waitFind('.modal-card .btn-ghost', 'Проверить смешивание');
    await app.shot('settings');
    // Taller than the window: the dialog scrolls inside the overlay, its buttons can be reached.
    await app.resize(600, 440);
    await app.click('.modal-actions .btn-ghost', 'Закрыть');
    await waitFor(async () => (await app.find('.modal-overlay')) === null, { what: 'the dialog to close' });
    await app.click('.stop-all-btn');
  } finally {
    await app.close();
  }
});
