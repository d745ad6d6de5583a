// The three dialogs of the main view under real pointer drags: the browser sends a drag that ends
// outside the card to the backdrop as a click, which must not close the dialog; a click on the
// backdrop still does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, settings, sound, waitFor } from './page_support.mjs';

const TILE = '.sound-grid .sound-tile:not(.add-tile)';
const CARD = '.modal-card';
// Points of the backdrop left and right of every card (the window is 760 wide).
const LEFT = { x: 8, y: 300 };
const RIGHT = { x: 752, y: 300 };

// Whether a dialog is shown, once what the last pointer action changed has been drawn.
async function open(app) {
  await app.s.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  return (await app.find('.modal-overlay')) !== null;
}

// The field's text, and whether some of it is selected.
const fieldState = (app, css) => app.execute(`const f = document.querySelector(arguments[0]);
  return [f.value, f.selectionEnd > f.selectionStart];`, [css]);

test('a drag that ends outside a dialog leaves it open; a click on the backdrop closes it', async (t) => {
  const app = await launch({
    library: {
      sounds: [sound({ id: 'a', name: 'Гудок', path: '/nowhere/Гудок.wav' })],
      settings: settings({ micDevice: 'Sine source at 440 Hz', virtualDevice: 'CABLE Input' }),
    },
  });
  const textDrag = (css, text) => ({
    what: 'a text selection dragged out of the card',
    // From the start of the text: out of a one-line field, a selection runs to the end.
    from: css,
    fx: 0.03,
    prepare: text ? () => app.type(css, text) : undefined,
    after: async () => {
      const [value, selected] = await fieldState(app, css);
      assert.equal(selected, true, 'the drag selected no text');
      return value;
    },
  });
  const dialogs = [
    {
      name: 'the sound editor',
      title: 'Настройка звука',
      open: async () => {
        await app.click(`${TILE} .tile-menu-btn`);
        await app.click('.context-menu button', 'Изменить');
      },
      drag: textDrag(`${CARD} input[type=text]`),
      kept: 'Гудок',
    },
    {
      name: 'the category dialog',
      title: 'Новая категория',
      open: () => app.click('.sidebar .cat-add'),
      drag: textDrag(`${CARD} input[type=text]`, 'Мемы'),
      kept: 'Мемы',
    },
    {
      name: 'the settings dialog',
      title: 'Настройки звука',
      open: () => app.click('.topbar .icon-btn'),
      drag: {
        what: 'the voice gain slider dragged past the card',
        from: `${CARD} .volume-slider`,
        after: async () => {
          await app.waitStore((f) => f.settings.micGain === 1.5, 'micGain 1.5 saved');
          return app.execute(`return document.querySelector('${CARD} .volume-slider').value`);
        },
      },
      kept: '150',
    },
  ];
  try {
    for (const d of dialogs) {
      await t.test(d.name, async () => {
        await d.open();
        await app.waitFind('.modal-title', d.title);
        // Pointer positions are taken from the card at rest, not while it scales in.
        await waitFor(() => app.execute(`return document.querySelector('${CARD}').getAnimations().length === 0`),
          { what: 'the card to settle' });
        await d.drag.prepare?.();

        const from = await app.waitFind(d.drag.from);
        await app.execute("arguments[0].scrollIntoView({ block: 'center' })", [from]);
        await app.drag({ ref: from, fx: d.drag.fx }, RIGHT);
        assert.equal(await open(app), true, `${d.drag.what} closed ${d.name}`);
        assert.equal(await d.drag.after(), d.kept);

        const title = await app.find('.modal-title');
        await app.drag(LEFT, { ref: title });
        assert.equal(await open(app), true, `a drag from the backdrop into the card closed ${d.name}`);

        await app.drag(LEFT, LEFT);
        await waitFor(async () => !(await open(app)), { what: `a click on the backdrop to close ${d.name}` });
      });
    }
    // The editor was cancelled and the category dialog dismissed: neither changed the library.
    assert.deepEqual(await app.texts(`${TILE} .tile-name`), ['Гудок']);
    assert.deepEqual(await app.texts('.sidebar .cat-item > span:first-child'), ['Все звуки', 'Общее']);
  } finally {
    await app.close();
  }
});
