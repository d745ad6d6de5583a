// The library file in the real program: the first start, a library placed before the start, and
// damaged files. Each case starts the program on a library folder of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import {
  answerFileChooser, launch, Monitor, programPids, scratchDir, settings, sound, STORE_NAME, tone, waitFor,
} from './page_support.mjs';

// Exactly what completing the first-run setup writes on a fresh start.
const firstRunFile = (primaryDevice) => `{
  "settings": {
    "masterVolume": 0.8,
    "micDevice": null,
    "micGain": 1,
    "onboarded": true,
    "primaryDevice": ${JSON.stringify(primaryDevice)},
    "virtualDevice": null
  }
}`;

// The name part of a sidebar row.
const ROW = '.sidebar .cat-item > span:first-child';
const VIRTUAL = ' ✓ похоже на виртуальное устройство';

async function completeFirstRun(app) {
  await app.click('.modal-actions .btn-primary', 'Готово');
  await waitFor(() => app.view().then((v) => v === 'main'), { what: 'the main view' });
}

test('a fresh start asks for the first setup and its completion writes only the settings', async (t) => {
  const cases = [
    { name: 'the default device', choose: null, sink: 'speakers' },
    { name: 'a chosen playback device', choose: 'Headphones', sink: 'headphones' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const app = await launch();
      const mon = new Monitor(c.sink, { freqs: [784] });
      try {
        assert.equal(await app.view(), 'first-run');
        assert.deepEqual(await app.texts('.modal-actions button'), ['Готово']);
        // The device lists came from the sound server.
        const lists = await app.execute(
          "return [...document.querySelectorAll('.modal-card select')].map((s) => [...s.options].map((o) => o.textContent))",
        );
        assert.deepEqual(lists[0], ['Устройство по умолчанию', 'Speakers', 'Headphones', 'CABLE Input',
          'CABLE Input', 'Studio S32']);
        assert.equal(lists[1][0], 'Не использовать');
        assert.ok(lists[1].includes('Sine source at 440 Hz'), JSON.stringify(lists[1]));
        assert.deepEqual(lists[2], ['Не использовать', 'CABLE Input' + VIRTUAL, 'CABLE Input' + VIRTUAL,
          'Speakers', 'Headphones', 'Studio S32']);

        if (c.choose) await app.choose('.modal-card', 0, c.choose);
        // Choices of the first-run dialog stay in memory until it is completed.
        assert.equal(app.readStore(), undefined);
        const t0 = Date.now();
        await completeFirstRun(app);
        // The completion played the test chime on the chosen device.
        await waitFor(() => mon.toneSince(t0, 784), { what: `the test sound on ${c.sink}` });
        const text = await waitFor(() => app.readStore(), { what: 'the library file' });
        assert.equal(text, firstRunFile(c.choose));
      } finally {
        mon.stop();
        await app.close();
      }
    });
  }
});

test('a library placed before the start shows its categories, counts and tiles', async () => {
  const library = {
    categories: [{ id: 'general', name: 'Общее' }, { id: 'memes', name: 'Мемы' }, { id: 'empty', name: 'Пусто' }],
    sounds: [
      sound({ id: 's1', name: 'Гудок', path: '/nowhere/Гудок.mp3', color: '#ff5d8f', hotkey: 'Ctrl+Shift+KeyA' }),
      sound({ id: 's2', name: 'кот мяукает', path: '/nowhere/cat.wav', color: '#4ee6a8', categoryId: 'memes' }),
      sound({ id: 's3', name: 'Большой Кот', path: '/nowhere/big.ogg', color: '#5cc8ff' }),
      sound({ id: 's4', name: 'Сирота', path: '/nowhere/кот.wav', color: '#ffd166', categoryId: 'gone' }),
    ],
    settings: settings(),
  };
  const app = await launch({ library });
  try {
    assert.equal(await app.view(), 'main');
    const sidebar = () => app.execute(`return [...document.querySelectorAll('.sidebar .cat-item')].map((row) =>
      [row.firstChild.textContent, row.querySelector('.cat-count').textContent, row.classList.contains('active')])`);
    // A sound of an unknown category counts only among all sounds.
    const rows = [['Все звуки', '4', true], ['Общее', '2', false], ['Мемы', '1', false], ['Пусто', '0', false]];
    assert.deepEqual(await sidebar(), rows);
    assert.deepEqual(await app.texts('.section-title'), ['Все звуки']);
    const tiles = () => app.execute(`return [...document.querySelectorAll('.sound-grid .sound-tile:not(.add-tile)')]
      .map((tile) => [tile.querySelector('.tile-name').textContent, tile.title,
        tile.style.getPropertyValue('--tile-color'), tile.querySelector('.tile-bottom span').textContent])`);
    assert.deepEqual(await tiles(), [
      ['Гудок', 'Гудок', '#ff5d8f', 'Ctrl+Shift+A'],
      ['кот мяукает', 'кот мяукает', '#4ee6a8', ''],
      ['Большой Кот', 'Большой Кот', '#5cc8ff', ''],
      ['Сирота', 'Сирота', '#ffd166', ''],
    ]);
    assert.equal(await app.execute("return document.querySelector('.sound-grid').lastElementChild.className"),
      'sound-tile add-tile');

    const names = async () => (await tiles()).map((row) => row[0]);
    const cases = [
      { do: () => app.click(ROW, 'Мемы'), title: 'Мемы', names: ['кот мяукает'] },
      { do: () => app.click(ROW, 'Все звуки'), title: 'Все звуки',
        names: ['Гудок', 'кот мяукает', 'Большой Кот', 'Сирота'] },
      // Only names are searched, whatever their case, never paths.
      { do: () => app.type('.search-input', '  КОТ '), title: 'Все звуки', names: ['кот мяукает', 'Большой Кот'] },
      { do: () => app.click(ROW, 'Общее'), title: 'Общее', names: ['Большой Кот'] },
      { do: () => app.click(ROW, 'Пусто'), title: 'Пусто', names: [] },
    ];
    for (const c of cases) {
      await c.do();
      await waitFor(async () => (await app.texts('.section-title'))[0] === c.title, { what: c.title });
      const got = await waitFor(async () => {
        const n = await names();
        return JSON.stringify(n) === JSON.stringify(c.names) ? n : undefined;
      }, { what: `tiles ${JSON.stringify(c.names)}`, timeoutMs: 5000 }).catch(async () => names());
      assert.deepEqual(got, c.names, c.title);
      // The counts cover the whole library whatever is shown.
      assert.deepEqual((await sidebar()).map((r) => r[1]), ['4', '2', '1', '0']);
    }
    assert.deepEqual(await app.texts('.empty-state strong, .empty-state span, .empty-state button'),
      ['Пока тихо', 'Добавь свои первые звуки, чтобы собрать саундборд', 'Добавить звуки']);
    assert.equal(await app.find('.add-tile'), null);
    const before = readFileSync(app.storeFile, 'utf8');
    await app.quit();
    // The run changed nothing, and closing the window left the file as it was.
    assert.equal(readFileSync(app.storeFile, 'utf8'), before);
  } finally {
    await app.close();
  }
});

test('a damaged library file is kept aside and the first setup starts over', async (t) => {
  const cases = [
    { name: 'a truncated file', text: '{\n  "settings": {\n    "onboarded": tr', keptAside: true },
    { name: 'JSON that is not an object', text: '[{"id": "general", "name": "Общее"}]', keptAside: true },
    { name: 'bytes that are not text', text: Buffer.from([0xff, 0xfe, 0x7b, 0x00, 0x22]),
      keptAside: true },
    // The file reads, but a record is of the wrong kind: nothing of it is taken, and nothing is
    // written over it.
    { name: 'a record of the wrong kind', text: '{\n  "settings": {\n    "onboarded": true\n  },\n  "sounds": "oops"\n}',
      keptAside: false },
    { name: 'a list with an entry that is not an object',
      text: '{\n  "settings": {\n    "onboarded": true\n  },\n  "categories": [\n    null\n  ]\n}',
      keptAside: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const original = Buffer.from(c.text);
      const app = await launch({ library: c.text });
      try {
        assert.equal(await app.view(), 'first-run');
        const aside = () => readdirSync(app.folder).filter((f) => f !== STORE_NAME);
        if (c.keptAside) {
          assert.equal(aside().length, 1, JSON.stringify(aside()));
          assert.match(aside()[0], /^brimtala-store\.json\.damaged-\d{8}T\d{6}Z$/);
          assert.deepEqual(readFileSync(path.join(app.folder, aside()[0])), original);
          assert.equal(existsSync(app.storeFile), false);
          await completeFirstRun(app);
          const text = await waitFor(() => app.readStore(), { what: 'the new library file' });
          assert.equal(text, firstRunFile(null));
          // The copy outlives the new saves.
          assert.deepEqual(readFileSync(path.join(app.folder, aside()[0])), original);
        } else {
          assert.deepEqual(aside(), []);
          await completeFirstRun(app);
          await app.quit();
          assert.deepEqual(JSON.parse(readFileSync(app.storeFile, 'utf8')), JSON.parse(String(c.text)));
        }
      } finally {
        await app.close();
      }
    });
  }
});

test('closing the window writes the library file only where the run changed it or it is missing', async (t) => {
  const cases = [
    { name: 'a fresh start closed during the first setup', library: undefined, want: '{}' },
    { name: 'a file in another form, unchanged', library: '{"sounds":[],"settings":{"onboarded":true,"micGain":0.37}}',
      want: '{"sounds":[],"settings":{"onboarded":true,"micGain":0.37}}' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const app = await launch({ library: c.library });
      try {
        await app.quit();
        assert.equal(app.readStore(), c.want);
      } finally {
        await app.close();
      }
    });
  }
});

test('a long category name without spaces is cut in the sidebar and the section title', async () => {
  const long = 'Оченьдлинноеназваниекатегориибезединогопробела'.repeat(2);
  const library = {
    categories: [{ id: 'general', name: 'Общее' }, { id: 'long', name: long }],
    sounds: [sound({ id: 's1', name: 'Гудок', path: '/nowhere/Гудок.mp3', categoryId: 'long' })],
    settings: settings(),
  };
  const app = await launch({ library });
  const cut = (inside) => `const e = ${inside}; return e.scrollWidth > e.clientWidth && getComputedStyle(e).textOverflow;`;
  try {
    const sidebar = await app.execute(`
      const box = (e) => e.getBoundingClientRect();
      const sidebar = document.querySelector('.sidebar');
      const row = document.querySelectorAll('.sidebar .cat-item')[2];
      const count = row.querySelector('.cat-count');
      return {
        scrolls: sidebar.scrollWidth > sidebar.clientWidth,
        countShown: box(count).width > 0 && box(count).right <= box(row).right && box(row).right <= box(sidebar).right,
        count: count.textContent,
      };`);
    assert.deepEqual(sidebar, { scrolls: false, countShown: true, count: '1' });
    assert.equal(await app.execute(cut("document.querySelectorAll('.sidebar .cat-item')[2].querySelector('span:first-child')")),
      'ellipsis');

    await app.click('.sidebar .cat-item', `${long}1`);
    await waitFor(async () => (await app.texts('.section-title'))[0] === long, { what: 'the long title' });
    assert.equal(await app.execute(`const main = document.querySelector('.main-area');
      return main.scrollWidth > main.clientWidth`), false);
    assert.equal(await app.execute(cut("document.querySelector('.section-title')")), 'ellipsis');
  } finally {
    await app.close();
  }
});

// Two copies on one library folder (two sessions of one user, or copies the desktop did not hand
// over), ended as a session's end ends them: the one that changed nothing, ended last, must not
// write back the library it read at its start.
test('a copy that changed nothing keeps the sound another copy added when both are terminated', async () => {
  const first = sound({ id: 's1', name: 'Первый', path: '/nowhere/first.wav' });
  const files = scratchDir();
  const file = tone(files, 'Второй.wav');
  const changed = await launch({ library: { settings: settings(), sounds: [first] } });
  let untouched;
  try {
    const [changedPid] = programPids(changed.program, changed.home);
    untouched = await launch({ home: changed.home });
    const [untouchedPid] = programPids(changed.program, changed.home).filter((p) => p !== changedPid);
    assert.ok(changedPid && untouchedPid, 'two copies run');

    await changed.click('.topbar .btn-primary', 'Добавить звук');
    await answerFileChooser(file);
    await changed.waitFind('.modal-title', 'Настройка звука');
    await changed.click('.modal-actions .btn-primary', 'Сохранить');
    await changed.gone('.modal-overlay');
    await changed.waitStore((f) => f.sounds?.length === 2, 'the added sound saved');

    const gone = (pid) => waitFor(() => !existsSync(`/proc/${pid}`), { what: `process ${pid} to end` });
    process.kill(changedPid, 'SIGTERM');
    await gone(changedPid);
    process.kill(untouchedPid, 'SIGTERM');
    await gone(untouchedPid);
    const saved = JSON.parse(readFileSync(changed.storeFile, 'utf8'));
    assert.deepEqual(saved.sounds.map((s) => s.name), ['Первый', 'Второй']);
    assert.equal(saved.sounds[1].path, file);
  } finally {
    await untouched?.close({ keep: true });
    await changed.close();
    rmSync(files, { recursive: true, force: true });
  }
});
