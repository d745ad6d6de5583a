// The first-run dialog in a small window: its heading and its buttons stay in view and can be
// pressed where they are drawn, with the web fonts and with the larger generic fonts that a
// machine without network falls back to; what does not fit scrolls inside the card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, settings, useFonts, waitFor } from './page_support.mjs';

const FAMILIES = ['Sora', 'Inter', 'JetBrains Mono'];
// The window's minimum size and its default.
const SIZES = [[600, 440], [760, 560]];

// Where the card's parts are, whether each is drawn where it is (not covered, not outside the
// window), and how its body and the overlay scroll.
const layout = (app) => app.execute(`
  const rect = (e) => { const r = e.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
  const shown = (e) => { const r = e.getBoundingClientRect();
    const x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
    const inWindow = r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
    const hit = document.elementFromPoint(x, y);
    return inWindow && hit !== null && e.contains(hit); };
  const card = document.querySelector('.modal-card');
  const body = card.querySelector('.modal-body') ?? card;
  const overlay = document.querySelector('.modal-overlay');
  return {
    card: rect(card),
    title: shown(card.querySelector('.modal-title')),
    buttons: [...card.querySelectorAll('.modal-actions button')]
      .map((b) => ({ text: b.textContent, shown: shown(b), rect: rect(b) })),
    body: { rect: rect(body), scrollTop: body.scrollTop, scrollHeight: body.scrollHeight,
      clientHeight: body.clientHeight },
    overlayScrolls: overlay.scrollHeight > overlay.clientHeight,
    lastInBody: rect(body.lastElementChild),
  };`);

const settle = (app) => app.s.executeAsync(
  'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');

test('the first-run dialog keeps «Готово» in view at the minimum and the default window size', async (t) => {
  // Mixing chosen: the slider and the mixing test make the dialog its tallest. The saved virtual
  // device has gone, so that the first "Готово" is refused.
  const app = await launch({
    library: { settings: settings({ onboarded: false, micDevice: 'Sine source at 440 Hz', virtualDevice: 'Gone Cable' }) },
  });
  try {
    assert.equal(await app.view(), 'first-run');
    await app.waitFind('.modal-card .volume-slider');
    await waitFor(() => app.execute("return document.querySelector('.modal-card').getAnimations().length === 0"),
      { what: 'the card to settle' });

    await t.test('the mixing hints on this system name the null sink, not VB-Cable', async () => {
      const [info] = await app.texts('.settings-info');
      assert.match(info, /pactl load-module module-null-sink/);
      assert.match(info, /«Monitor of CABLE Input»/);
      assert.doesNotMatch(info, /VB-Cable|CABLE Output/);
    });

    const bodyHeights = {};
    for (const fonts of ['stand-in', 'generic']) {
      for (const [width, height] of SIZES) {
        await t.test(`${width} x ${height}, ${fonts} fonts`, async () => {
          const faces = await useFonts(app, fonts);
          const ours = faces.filter(([family]) => FAMILIES.includes(family));
          if (fonts === 'generic') assert.deepEqual(ours, [], 'web fonts are still in use');
          else assert.deepEqual(ours.map(([f, status]) => `${f} ${status}`).sort(), FAMILIES.map((f) => `${f} loaded`).sort());
          await app.resize(width, height);
          await settle(app);
          await app.shot(`first-run-${width}x${height}-${fonts}`);

          const l = await layout(app);
          assert.equal(l.title, true, 'the heading is not in view');
          assert.deepEqual(l.buttons.map((b) => [b.text, b.shown]), [['Готово', true]]);
          assert.equal(l.overlayScrolls, false, 'the overlay scrolls');
          assert.ok(l.card.top >= 0 && l.card.bottom <= height, `the card (${l.card.top} to ${l.card.bottom}) is cut off`);
          bodyHeights[`${width}x${height} ${fonts}`] = [l.body.scrollHeight, l.body.clientHeight];

          // What does not fit scrolls inside the body; at its end the last line is shown, and the
          // buttons have not moved.
          await app.execute("const b = document.querySelector('.modal-body') ?? document.querySelector('.modal-card'); b.scrollTop = b.scrollHeight;");
          await settle(app);
          const end = await layout(app);
          assert.ok(end.lastInBody.bottom <= end.body.rect.bottom + 0.5,
            `the end of the body (${end.lastInBody.bottom}) cannot be scrolled into view (${end.body.rect.bottom})`);
          assert.deepEqual(end.buttons, l.buttons);
          if (l.body.scrollHeight > l.body.clientHeight) assert.ok(end.body.scrollTop > 0, 'the body does not scroll');
          await app.execute("(document.querySelector('.modal-body') ?? document.querySelector('.modal-card')).scrollTop = 0;");
        });
      }
    }
    // The generic fonts are the larger ones, and at the minimum size with them the dialog does
    // not fit: the cases above did see a body that scrolls.
    assert.ok(bodyHeights['600x440 generic'] && bodyHeights['600x440 stand-in'], 'a case at 600 x 440 failed');
    const [generic, shownGeneric] = bodyHeights['600x440 generic'];
    assert.ok(generic > bodyHeights['600x440 stand-in'][0], JSON.stringify(bodyHeights));
    assert.ok(generic > shownGeneric, JSON.stringify(bodyHeights));

    // A real press where the button is drawn, without the scrolling into view that a WebDriver
    // click does first. The first press is refused (no such device): its error line, at the end
    // of the body, is scrolled into view.
    const press = async () => {
      const [done] = (await layout(app)).buttons;
      assert.equal(done.shown, true);
      await app.s.cmd('POST', '/actions', {
        actions: [{
          type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', duration: 0, origin: 'viewport',
              x: Math.round((done.rect.left + done.rect.right) / 2), y: Math.round((done.rect.top + done.rect.bottom) / 2) },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerUp', button: 0 },
          ],
        }],
      });
      await app.s.cmd('DELETE', '/actions');
    };
    await t.test('a press where «Готово» is drawn answers in view, and completes the first setup', async () => {
      await app.resize(600, 440);
      await settle(app);
      await press();
      const error = await app.waitFind('.settings-mixer-error');
      await waitFor(() => app.execute(`const r = arguments[0].getBoundingClientRect();
        const body = document.querySelector('.modal-body').getBoundingClientRect();
        return r.top >= body.top && r.bottom <= body.bottom;`, [error]), { what: 'the error line in view' });
      await app.shot('first-run-600x440-refused');

      await app.choose('.modal-card', 2, 'Headphones');
      await app.execute("document.querySelector('.modal-body').scrollTop = 0;");
      await settle(app);
      await press();
      await waitFor(async () => (await app.view()) === 'main', { what: 'the main view' });
      await app.waitStore((f) => f.settings?.onboarded === true && f.settings.virtualDevice === 'Headphones',
        'onboarded saved');
    });
  } finally {
    await app.close();
  }
});
