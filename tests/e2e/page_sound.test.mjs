// The soundboard's sound paths in the real program: tiles, hotkeys, the master slider, adding a
// sound through the real file chooser, and the mixer set up from the settings dialog. What a
// device played is read back from its monitor source.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import {
  answerFileChooser, launch, MAIN_TITLE, Monitor, scratchDir, settings, sound, tone, waitFor, xdotool,
} from './page_support.mjs';
import { xWindow } from './webdriver.mjs';

const dir = scratchDir('sounds');
after(() => rmSync(dir, { recursive: true, force: true }));

const TILE = '.sound-grid .sound-tile:not(.add-tile)';
const ARROW_LEFT = '\uE012';
const HOME = '\uE011';

const chips = (app) => app.texts('.player-bar .active-chip');
const playingTiles = (app) => app.execute(`return [...document.querySelectorAll('${TILE}')]
  .filter((t) => t.classList.contains('playing') && t.querySelector('.tile-eq')?.children.length === 4)
  .map((t) => t.querySelector('.tile-name').textContent)`);
const idle = async (app) => (await app.texts('.player-bar .no-active')).length === 1;

async function clickTile(app, name) {
  await app.click(`${TILE} .tile-name`, name);
}

async function openMenuOf(app, name) {
  const menuButton = await app.execute(`return [...document.querySelectorAll('${TILE}')]
    .find((t) => t.title === arguments[0]).querySelector('.tile-menu-btn')`, [name]);
  await app.s.cmd('POST', `/element/${Object.values(menuButton)[0]}/click`, {});
}

// A hotkey works once the page has registered it, which it does on its own after start-up, so
// the key is pressed again until the sound answers.
async function pressUntilPlaying(app, keys, name) {
  await waitFor(async () => {
    xdotool('key', keys);
    return waitFor(async () => (await chips(app)).includes(name), { timeoutMs: 1500 }).catch(() => false);
  }, { what: `${keys} to play ${name}` });
}

test('a tile plays on the chosen device, shows its chip while it plays, and stop-all silences it', async () => {
  const short = tone(dir, 'short.wav', { seconds: 1.5, freq: 440 });
  const long = tone(dir, 'long.wav', { seconds: 8, freq: 660 });
  const app = await launch({
    library: {
      sounds: [sound({ id: 'a', name: 'Тон', path: short }), sound({ id: 'b', name: 'Длинный', path: long })],
      settings: settings({ primaryDevice: 'Headphones' }),
    },
  });
  const phones = new Monitor('headphones', { rate: 44100, freqs: [440, 660] });
  const speakers = new Monitor('speakers');
  try {
    assert.equal(await idle(app), true);
    const t0 = Date.now();
    await clickTile(app, 'Тон');
    await waitFor(async () => (await chips(app)).join() === 'Тон', { what: 'the chip' });
    assert.deepEqual(await playingTiles(app), ['Тон']);
    await waitFor(() => phones.toneSince(t0, 440), { what: 'the tone on Headphones' });
    // The chip and the playing look go when the sound has played out.
    await waitFor(() => idle(app), { what: 'the chip to go' });
    assert.deepEqual(await playingTiles(app), []);
    assert.equal(speakers.loudSince(t0, 0.01), false, 'the default device played too');

    // A second tile replaces the first: one chip, one sound.
    await clickTile(app, 'Длинный');
    await waitFor(async () => (await chips(app)).join() === 'Длинный', { what: 'the long sound\'s chip' });
    const t1 = Date.now();
    await clickTile(app, 'Тон');
    await waitFor(async () => (await chips(app)).join() === 'Тон', { what: 'the chip to change' });
    assert.deepEqual(await playingTiles(app), ['Тон']);
    await waitFor(() => phones.toneSince(t1, 440), { what: 'the second tone' });
    await waitFor(() => phones.toneLevel(660, Date.now() - 300) < 0.01, { what: 'the first sound to stop' });

    await clickTile(app, 'Длинный');
    await waitFor(async () => (await chips(app)).join() === 'Длинный', { what: 'the long sound again' });
    const t2 = Date.now();
    await app.click('.stop-all-btn');
    await waitFor(() => idle(app), { what: 'stop-all to take the chip' });
    await waitFor(() => phones.quietSince(t2), { what: 'silence after stop-all' });
  } finally {
    phones.stop();
    speakers.stop();
    await app.close();
  }
});

test('a stored hotkey pressed on the X server plays its sound, and no more once the sound is deleted', async () => {
  const long = tone(dir, 'hotkey.wav', { seconds: 8, freq: 440 });
  const other = tone(dir, 'other.wav', { seconds: 1, freq: 660 });
  const app = await launch({
    library: {
      sounds: [
        sound({ id: 'k', name: 'По клавише', path: long, hotkey: 'Ctrl+Shift+KeyK' }),
        sound({ id: 'l', name: 'Другой', path: other, hotkey: 'Ctrl+Shift+KeyL' }),
      ],
      settings: settings({ primaryDevice: 'Headphones' }),
    },
  });
  const phones = new Monitor('headphones', { rate: 44100, freqs: [440] });
  try {
    assert.deepEqual(await app.texts(`${TILE} .tile-hotkey`), ['Ctrl+Shift+K', 'Ctrl+Shift+L']);
    const t0 = Date.now();
    await pressUntilPlaying(app, 'ctrl+shift+k', 'По клавише');
    assert.deepEqual(await playingTiles(app), ['По клавише']);
    await waitFor(() => phones.toneSince(t0, 440), { what: 'the tone on Headphones' });

    // Deleted while it plays: the chip stays, under the name "Звук".
    await openMenuOf(app, 'По клавише');
    await app.click('.context-menu button', 'Удалить');
    await waitFor(async () => (await app.texts(`${TILE} .tile-name`)).join() === 'Другой', { what: 'the tile to go' });
    assert.deepEqual(await chips(app), ['Звук']);
    const saved = await app.waitStore((f) => f.sounds.length === 1, 'the deletion saved');
    assert.equal(saved.sounds[0].id, 'l');

    // Its key no longer reaches the page: a press of it, then of the other sound's key, brings
    // the other sound's event alone (once the page has had the key unregistered).
    await app.s.evaluate(`(window.__keys = [],
      window.__shell.listen('hotkey-triggered', (e) => window.__keys.push(e.payload)))`);
    await waitFor(async () => {
      await app.execute('window.__keys.length = 0');
      xdotool('key', 'ctrl+shift+k', 'ctrl+shift+l');
      const keys = await waitFor(async () => {
        const k = await app.execute('return window.__keys.slice()');
        return k.includes('l') ? k : undefined;
      }, { what: 'the other hotkey', timeoutMs: 5000 });
      return !keys.includes('k');
    }, { what: 'the deleted sound\'s hotkey to be unregistered' });
    await waitFor(async () => (await chips(app)).join() === 'Другой', { what: 'the other sound\'s chip' });
  } finally {
    phones.stop();
    await app.close();
  }
});

test('the master slider sets the level heard and is saved', async () => {
  // 0.5 peak: heard at 0.5 × the page's volume (sound × master) × the engine's master.
  const file = tone(dir, 'level.wav', { seconds: 1.2, freq: 440, amp: 0.5 });
  const app = await launch({
    library: {
      sounds: [sound({ id: 'l', name: 'Уровень', path: file })],
      settings: settings({ primaryDevice: 'Headphones', masterVolume: 0.8 }),
    },
  });
  const phones = new Monitor('headphones', { rate: 44100, freqs: [440] });
  const slider = '.player-bar .volume-slider';
  const heard = async () => {
    // A chip goes once its sound is handed to the device, before its end is heard: the next
    // measurement starts after a silence, not with the last one's tail.
    const after = Date.now();
    await waitFor(() => phones.quietSince(after, 200), { what: 'a silence before the sound' });
    const t = Date.now();
    await clickTile(app, 'Уровень');
    await waitFor(async () => (await chips(app)).length === 1, { what: 'the chip' });
    await waitFor(() => idle(app), { what: 'the sound to end' });
    return phones.steadyLevel(t);
  };
  try {
    const cases = [
      // The engine starts at its own master volume of 0.8, so the first sound is heard at 0.8².
      { keys: '', slider: '80', saved: undefined, level: 0.5 * 0.8 * 0.8 },
      { keys: ARROW_LEFT.repeat(40), slider: '40', saved: 0.4, level: 0.5 * 0.4 * 0.4 },
      { keys: HOME, slider: '0', saved: 0, level: 0 },
    ];
    for (const c of cases) {
      if (c.keys) await app.type(slider, c.keys);
      assert.equal(await app.execute(`return document.querySelector('${slider}').value`), c.slider);
      if (c.saved !== undefined) {
        await app.waitStore((f) => f.settings.masterVolume === c.saved, `masterVolume ${c.saved} saved`);
      }
      const level = await heard();
      if (c.level === 0) assert.ok(level < 0.002, `heard ${level} at master 0`);
      else assert.ok(Math.abs(level / c.level - 1) < 0.15, `heard ${level}, expected about ${c.level}`);
    }
  } finally {
    phones.stop();
    await app.close();
  }
});

test('a sound added through the file chooser becomes a tile, is saved, and its hotkey plays it', async () => {
  const file = tone(dir, 'Гудок.wav', { seconds: 1, freq: 440 });
  const app = await launch({ library: { settings: settings() } });
  try {
    assert.deepEqual(await app.texts('.empty-state strong'), ['Пока тихо']);
    await app.click('.topbar .btn-primary', 'Добавить звук');
    await answerFileChooser(file);
    await app.waitFind('.modal-title', 'Настройка звука');
    const form = () => app.execute(`const card = document.querySelector('.modal-card');
      return [card.querySelector('input').value, card.querySelector('select').value,
        card.querySelectorAll('.color-dot.selected').length, card.querySelector('.hotkey-capture').textContent]`);
    assert.deepEqual(await form(), ['Гудок', 'general', 1, 'Не задана — нажми, чтобы назначить']);

    // The hotkey is captured from real key presses on the X server.
    await app.click('.hotkey-capture');
    await app.waitFind('.hotkey-capture', 'Нажми комбинацию клавиш...');
    xdotool('windowfocus', '--sync', xWindow(MAIN_TITLE).id);
    xdotool('key', 'ctrl+shift+j');
    await app.waitFind('.hotkey-capture', 'Ctrl+Shift+J');
    await app.click('.modal-actions .btn-primary', 'Сохранить');
    await app.gone('.modal-overlay');

    assert.deepEqual(await app.texts(`${TILE} .tile-name`), ['Гудок']);
    assert.deepEqual(await app.texts(`${TILE} .tile-hotkey`), ['Ctrl+Shift+J']);
    assert.deepEqual(await app.texts('.sidebar .cat-count'), ['1', '1']);
    const saved = await app.waitStore((f) => Array.isArray(f.sounds), 'the sounds saved');
    assert.equal(saved.sounds.length, 1);
    const [added] = saved.sounds;
    assert.match(added.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.ok(['#7c3aed', '#e0aaff', '#4ee6a8', '#ff5d8f', '#ffd166', '#5cc8ff'].includes(added.color), added.color);
    assert.deepEqual(added, {
      categoryId: 'general', color: added.color, hotkey: 'Ctrl+Shift+KeyJ', id: added.id,
      name: 'Гудок', path: file, volume: 1,
    });
    assert.deepEqual(Object.keys(saved).sort(), ['settings', 'sounds']);

    await pressUntilPlaying(app, 'ctrl+shift+j', 'Гудок');
  } finally {
    await app.close();
  }
});

test('a hotkey captured in the editor is named by its physical key under every layout, and plays', async (t) => {
  const file = tone(dir, 'layout.wav', { seconds: 1, freq: 440 });
  const cases = [
    { layout: 'us', keys: 'ctrl+alt+k' },
    // The key that types Л in the Russian layout is the K key.
    { layout: 'ru', keys: 'ctrl+alt+Cyrillic_el' },
  ];
  for (const c of cases) {
    await t.test(c.layout, async () => {
      const app = await launch({
        library: { sounds: [sound({ id: 'h', name: 'Раскладка', path: file })], settings: settings() },
      });
      execFileSync('setxkbmap', ['-layout', c.layout]);
      try {
        await app.click(`${TILE} .tile-menu-btn`);
        await app.click('.context-menu button', 'Горячая клавиша');
        await app.waitFind('.hotkey-capture', 'Не задана — нажми, чтобы назначить');
        await app.click('.hotkey-capture');
        await app.waitFind('.hotkey-capture', 'Нажми комбинацию клавиш...');
        xdotool('windowfocus', '--sync', xWindow(MAIN_TITLE).id);
        xdotool('key', c.keys);
        await app.waitFind('.hotkey-capture', 'Ctrl+Alt+K');
        await app.click('.modal-actions .btn-primary', 'Сохранить');
        await app.gone('.modal-overlay');
        assert.deepEqual(await app.texts(`${TILE} .tile-hotkey`), ['Ctrl+Alt+K']);
        const saved = await app.waitStore((f) => Array.isArray(f.sounds) && f.sounds[0].hotkey, 'the hotkey saved');
        assert.equal(saved.sounds[0].hotkey, 'Ctrl+Alt+KeyK');
        await pressUntilPlaying(app, c.keys, 'Раскладка');
      } finally {
        execFileSync('setxkbmap', ['-layout', 'us']);
        await app.close();
      }
    });
  }
});

test('the editor captures a combination that another sound holds, and nothing plays', async () => {
  const held = tone(dir, 'held.wav', { seconds: 3, freq: 440 });
  const other = tone(dir, 'free.wav', { seconds: 1, freq: 660 });
  const app = await launch({
    library: {
      sounds: [
        sound({ id: 'k', name: 'Занятый', path: held, hotkey: 'Ctrl+Shift+KeyK' }),
        sound({ id: 'f', name: 'Свободный', path: other }),
      ],
      settings: settings({ primaryDevice: 'Headphones' }),
    },
  });
  const phones = new Monitor('headphones', { rate: 44100, freqs: [440] });
  try {
    // The combination is grabbed system-wide: a press plays its sound and never reaches the page
    // as a key.
    await pressUntilPlaying(app, 'ctrl+shift+k', 'Занятый');
    await app.click('.stop-all-btn');
    await waitFor(() => idle(app), { what: 'stop-all' });
    await waitFor(() => phones.quietSince(Date.now() - 300), { what: 'silence' });

    await openMenuOf(app, 'Свободный');
    await app.click('.context-menu button', 'Горячая клавиша');
    await app.click('.hotkey-capture');
    await app.waitFind('.hotkey-capture', 'Нажми комбинацию клавиш...');
    const t0 = Date.now();
    xdotool('windowfocus', '--sync', xWindow(MAIN_TITLE).id);
    xdotool('key', 'ctrl+shift+k');
    await app.waitFind('.hotkey-capture', 'Ctrl+Shift+K');
    // A second of what the headphones played since the press.
    await waitFor(() => phones.since(t0).length >= 50, { what: 'a second of the headphones' });
    assert.equal(phones.toneSince(t0, 440), false, 'the held sound played');
    assert.equal(await idle(app), true);

    await app.click('.modal-actions .btn-primary', 'Сохранить');
    await app.gone('.modal-overlay');
    assert.deepEqual(await app.texts(`${TILE} .tile-hotkey`), ['Ctrl+Shift+K', 'Ctrl+Shift+K']);
    const saved = await app.waitStore((f) => Array.isArray(f.sounds) && f.sounds[1].hotkey, 'the hotkey saved');
    assert.deepEqual(saved.sounds.map((s) => s.hotkey), ['Ctrl+Shift+KeyK', 'Ctrl+Shift+KeyK']);
  } finally {
    phones.stop();
    await app.close();
  }
});

test('the settings dialog sets up the mixer: the microphone and the sounds reach the cable', async () => {
  const file = tone(dir, 'mixed.wav', { seconds: 1.5, freq: 1000 });
  const app = await launch({
    library: {
      sounds: [sound({ id: 'm', name: 'В звонок', path: file })],
      settings: settings({ primaryDevice: 'Headphones' }),
    },
  });
  // 440 Hz: the microphone; 784 Hz: the test chime's first note; 1000 Hz: the tile's sound.
  const cable = new Monitor('cable_a', { freqs: [440, 784, 1000] });
  const phones = new Monitor('headphones', { rate: 44100, freqs: [1000] });
  const card = '.modal-card';
  const openSettings = async () => {
    await app.click('.topbar .icon-btn');
    await app.waitFind('.modal-title', 'Настройки звука');
  };
  try {
    await openSettings();
    await app.choose(card, 1, 'Sine source at 440 Hz');
    await app.choose(card, 2, 'CABLE Input ✓ похоже на виртуальное устройство');
    // Every change of the dialog is saved at once; nothing reaches the mixer before a test or "Готово".
    await app.waitStore((f) => f.settings.micDevice === 'Sine source at 440 Hz' && f.settings.virtualDevice === 'CABLE Input',
      'the devices saved');
    assert.equal(await app.execute(`return document.querySelector('${card} .volume-slider').value`), '100');
    // The test hands the mixer the devices on screen first: the chime and the microphone reach
    // the cable though nothing configured the mixer before.
    const t0 = Date.now();
    await app.click(`${card} .btn-ghost`, 'Проверить смешивание');
    await waitFor(() => cable.toneSince(t0, 784), { what: 'the test sound on the cable' });
    await waitFor(() => cable.toneSince(t0, 440), { what: 'the microphone on the cable' });
    assert.deepEqual(await app.texts(`${card} .settings-note.error`), []);
    await app.waitFind(`${card} .btn-ghost`, 'Проверить смешивание');
    // Leaving without "Готово" closes what the test opened.
    await app.click(`${card} .btn-ghost`, 'Закрыть');
    await app.gone('.modal-overlay');
    await waitFor(() => cable.toneLevel(440, Date.now() - 300) < 0.002, { what: 'the microphone to leave the cable' });

    await openSettings();
    const t1 = Date.now();
    await app.click(`${card} .btn-primary`, 'Готово');
    await app.gone('.modal-overlay');
    await waitFor(() => cable.toneSince(t1, 440), { what: 'the microphone on the cable' });

    // The mixing test now plays the chime into the cable, over the microphone.
    await openSettings();
    const t2 = Date.now();
    await app.click(`${card} .btn-ghost`, 'Проверить смешивание');
    await app.waitFind(`${card} .btn-ghost`, 'Играет…');
    await waitFor(() => cable.toneSince(t2, 784), { what: 'the test sound on the cable' });
    await app.waitFind(`${card} .btn-ghost`, 'Проверить смешивание');
    await app.click(`${card} .btn-ghost`, 'Закрыть');
    await app.gone('.modal-overlay');

    // A tile now plays on the headphones and into the cable.
    const t3 = Date.now();
    await clickTile(app, 'В звонок');
    await waitFor(() => cable.toneSince(t3, 1000), { what: 'the sound on the cable' });
    await waitFor(() => phones.toneSince(t3, 1000), { what: 'the sound on Headphones' });

    // The voice's gain at 0 silences the microphone in the mix once handed over with "Готово".
    await openSettings();
    await app.type(`${card} .volume-slider`, HOME);
    await app.waitStore((f) => f.settings.micGain === 0, 'micGain 0 saved');
    await app.click(`${card} .btn-primary`, 'Готово');
    await app.gone('.modal-overlay');
    await waitFor(() => cable.toneLevel(440, Date.now() - 300) < 0.002, { what: 'the microphone to go quiet' });
  } finally {
    cable.stop();
    phones.stop();
    await app.close();
  }
});
