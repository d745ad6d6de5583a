import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { backend, Refusal } from './test/fakePlatform';
import { settle, sound, startMain, tile } from './test/app';
import { pickAudioFiles } from './commands';
import { TILE_COLORS } from './sounds';
import type { Sound } from './library';

vi.mock('./platform', async () => (await import('./test/fakePlatform')).fakePlatform);

const storedSounds = () => backend.saved?.sounds as Sound[] | undefined;
const nameField = () => screen.getByLabelText('Название') as HTMLInputElement;
const captureBox = () => document.querySelector('.hotkey-capture') as HTMLElement;
const openMenuOf = (user: Awaited<ReturnType<typeof startMain>>['user'], name: string) =>
  user.click(within(tile(name)).getByRole('button', { name: 'Меню' }));

describe('pickAudioFiles', () => {
  it.each<[string, unknown, string[]]>([
    ['a cancelled dialog', null, []],
    ['one path', 'C:\\a.mp3', ['C:\\a.mp3']],
    ['several paths', ['C:\\a.mp3', 'D:\\b.wav'], ['C:\\a.mp3', 'D:\\b.wav']],
  ])('turns %s into a list', async (_label, answer, paths) => {
    backend.answer('dialog.open', answer);
    await expect(pickAudioFiles()).resolves.toEqual(paths);
    expect(backend.sent('dialog.open')[0].args).toEqual({
      options: { multiple: true, filters: [{ name: 'Audio', extensions: ['mp3', 'wav', 'ogg', 'flac', 'm4a', 'aac'] }] },
    });
  });
});

describe('adding sounds', () => {
  it('adds one file under the edited name, with the draft category and colour', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0.5); // index 3 of the palette
    const { user } = await startMain({
      categories: [{ id: 'general', name: 'Общее' }, { id: 'memes', name: 'Мемы' }],
    });
    backend.answer('dialog.open', ['C:\\Звуки\\Гудок.mp3']);
    await user.click(screen.getByRole('button', { name: 'Добавить звук' }));
    await screen.findByRole('heading', { name: 'Настройка звука' });
    expect(nameField().value).toBe('Гудок');
    expect((screen.getByLabelText('Категория') as HTMLSelectElement).value).toBe('general');
    expect(screen.getByRole('radio', { checked: true }).getAttribute('aria-label')).toBe(TILE_COLORS[3]);

    await user.type(nameField(), ' 2');
    await user.selectOptions(screen.getByLabelText('Категория'), 'memes');
    await user.click(screen.getByRole('button', { name: 'Сохранить' }));

    expect(screen.queryByRole('dialog')).toBeNull();
    await waitFor(() => expect(storedSounds()).toHaveLength(1));
    const [added] = storedSounds()!;
    expect(added).toEqual({
      id: expect.stringMatching(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/),
      name: 'Гудок 2',
      path: 'C:\\Звуки\\Гудок.mp3',
      color: TILE_COLORS[3],
      categoryId: 'memes',
      volume: 1,
    });
    expect('hotkey' in added).toBe(false);
    expect(backend.ops().filter((op) => op === 'store.set' || op === 'store.save')).toEqual(['store.set', 'store.save']);
    expect(backend.sent('store.set')[0].args.key).toBe('sounds');
  });

  it('adds several files under their own names; only the first gets the hotkey', async () => {
    const { user } = await startMain({ sounds: [sound('old', 'Старый')] });
    backend.answer('dialog.open', ['C:\\a.mp3', 'D:/x/b.wav', 'c.flac']);
    await user.click(screen.getByRole('button', { name: 'Добавить звук' }));
    expect(nameField().value).toBe('a + ещё 2');
    await user.clear(nameField());
    await user.type(nameField(), 'ignored');
    await user.click(captureBox());
    fireEvent.keyDown(window, { code: 'KeyB', ctrlKey: true });
    await user.click(screen.getByRole('button', { name: 'Сохранить' }));

    await waitFor(() => expect(storedSounds()).toHaveLength(4));
    const list = storedSounds()!;
    expect(list.map((s) => [s.name, s.path, s.hotkey])).toEqual([
      ['Старый', 'C:\\Звуки\\Старый.mp3', undefined],
      ['a', 'C:\\a.mp3', 'Ctrl+KeyB'],
      ['b', 'D:/x/b.wav', undefined],
      ['c', 'c.flac', undefined],
    ]);
    expect(new Set(list.slice(1).map((s) => s.color)).size).toBe(1);
    expect(new Set(list.map((s) => s.id)).size).toBe(4);
  });

  it.each([
    ['the selected category', 'memes', [{ id: 'general', name: 'Общее' }, { id: 'memes', name: 'Мемы' }], 'memes'],
    ['the first category with all sounds shown', null, [{ id: 'x', name: 'Икс' }, { id: 'general', name: 'Общее' }], 'x'],
    ['"general" when there is no category', null, [], 'general'],
  ])('puts a new sound into %s', async (_label, select, categories, expected) => {
    const { user } = await startMain({ categories });
    if (select) await user.click(screen.getByText('Мемы'));
    backend.answer('dialog.open', 'C:\\a.mp3');
    await user.click(screen.getByRole('button', { name: 'Добавить звук' }));
    await user.click(screen.getByRole('button', { name: 'Сохранить' }));
    await waitFor(() => expect(storedSounds()).toHaveLength(1));
    expect(storedSounds()![0].categoryId).toBe(expected);
  });

  it.each([
    ['the file dialog is cancelled', () => backend.answer('dialog.open', null), false],
    ['the file dialog fails', () => backend.refuse('dialog.open', 'no portal'), false],
    ['the editor is cancelled', () => backend.answer('dialog.open', ['C:\\a.mp3', 'C:\\b.mp3']), true],
  ])('adds nothing when %s', async (_label, script, editorOpens) => {
    const { user } = await startMain();
    script();
    await user.click(screen.getByRole('button', { name: 'Добавить звуки' }));
    await settle();
    expect(screen.queryByRole('dialog') !== null).toBe(editorOpens);
    if (editorOpens) await user.click(screen.getByRole('button', { name: 'Отмена' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByText('Пока тихо')).toBeTruthy();
    expect(backend.sent('store.set')).toEqual([]);
  });

  it('opens from the add tile as from the top bar', async () => {
    const { user } = await startMain({ sounds: [sound('a', 'Гудок')] });
    backend.answer('dialog.open', 'C:\\b.mp3');
    await user.click(document.querySelector('.add-tile')!);
    await screen.findByRole('heading', { name: 'Настройка звука' });
    expect(nameField().value).toBe('b');
  });
});

describe('hotkey capture', () => {
  async function startCapture() {
    const view = await startMain({ sounds: [sound('a', 'Гудок')] });
    await openMenuOf(view.user, 'Гудок');
    await view.user.click(screen.getByRole('menuitem', { name: 'Горячая клавиша' }));
    expect(captureBox().textContent).toBe('Не задана — нажми, чтобы назначить');
    await view.user.click(captureBox());
    expect(captureBox().textContent).toBe('Нажми комбинацию клавиш...');
    return view;
  }

  it.each([
    ['Shift then Shift+1', [{ code: 'ShiftLeft', shiftKey: true }, { code: 'Digit1', shiftKey: true }], 'Shift+1', 'Shift+Digit1'],
    ['the Russian-layout key of Л with Ctrl and Alt', [{ code: 'KeyK', key: 'л', ctrlKey: true, altKey: true }], 'Ctrl+Alt+K', 'Ctrl+Alt+KeyK'],
    ['Escape alone', [{ code: 'Escape', key: 'Escape' }], 'Escape', 'Escape'],
    ['Meta and Ctrl held', [{ code: 'MetaLeft', metaKey: true }, { code: 'KeyQ', metaKey: true, ctrlKey: true }], 'Ctrl+Super+Q', 'Ctrl+Super+KeyQ'],
  ])('%s', async (_label, presses, shown, stored) => {
    const { user } = await startCapture();
    for (const press of presses) fireEvent.keyDown(window, press);
    expect(captureBox().textContent).toBe(shown);
    await user.click(screen.getByRole('button', { name: 'Сохранить' }));
    await waitFor(() => expect(storedSounds()?.[0].hotkey).toBe(stored));
  });

  it('keeps capturing through modifiers alone and prevents every key default', async () => {
    await startCapture();
    for (const code of ['ControlLeft', 'AltRight', 'ShiftRight', 'MetaLeft']) {
      const e = new KeyboardEvent('keydown', { code, bubbles: true, cancelable: true });
      window.dispatchEvent(e);
      expect(e.defaultPrevented).toBe(true);
      expect(captureBox().textContent).toBe('Нажми комбинацию клавиш...');
    }
  });

  // Some keys (media and vendor keys) reach the page with an empty code: they name no key.
  it.each([
    ['alone', {}],
    ['with Ctrl held', { ctrlKey: true }],
  ])('ignores a key without a code, %s, and keeps both capturing and the old hotkey', async (_label, mods) => {
    const { user } = await startMain({ sounds: [sound('a', 'Гудок', { hotkey: 'Alt+KeyZ' })] });
    await openMenuOf(user, 'Гудок');
    await user.click(screen.getByRole('menuitem', { name: 'Горячая клавиша' }));
    await user.click(captureBox());
    const e = new KeyboardEvent('keydown', { code: '', key: 'Unidentified', ...mods, bubbles: true, cancelable: true });
    window.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
    expect(captureBox().textContent).toBe('Нажми комбинацию клавиш...');
    await user.click(screen.getByRole('button', { name: 'Сохранить' }));
    await waitFor(() => expect(storedSounds()?.[0].hotkey).toBe('Alt+KeyZ'));
  });

  it('takes the first key typed into the name field as the hotkey, typing nothing', async () => {
    const { user } = await startCapture();
    await user.click(nameField());
    await user.keyboard('x');
    expect(nameField().value).toBe('Гудок');
    expect(captureBox().textContent).toBe('X');
    // Capturing is over: the next key types again.
    await user.keyboard('z');
    expect(nameField().value).toBe('Гудокz');
  });

  // The system-wide grab takes a bound combination before the page sees the key; only its
  // "hotkey-triggered" event arrives.
  it.each([
    ['another sound', 'Гудок', ['Ctrl+Shift+KeyK', 'Ctrl+Shift+KeyK']],
    ['the sound itself', 'Сирена', [undefined, 'Ctrl+Shift+KeyK']],
  ])('takes a combination that %s holds from its hotkey event, and plays nothing', async (_label, edited, stored) => {
    vi.spyOn(console, 'error').mockImplementation(() => {}); // a second grab of one combination is refused
    const { user } = await startMain({
      sounds: [sound('a', 'Гудок'), sound('b', 'Сирена', { hotkey: 'Ctrl+Shift+KeyK' })],
    });
    await waitFor(() => expect([...backend.grabbed]).toEqual(['Ctrl+Shift+KeyK']));
    await openMenuOf(user, edited);
    await user.click(screen.getByRole('menuitem', { name: 'Горячая клавиша' }));
    await user.click(captureBox());
    act(() => backend.press('Ctrl+Shift+KeyK'));
    expect(captureBox().textContent).toBe('Ctrl+Shift+K');
    await user.click(screen.getByRole('button', { name: 'Сохранить' }));
    await waitFor(() => expect(storedSounds()?.map((s) => s.hotkey)).toEqual(stored));
    await settle();
    expect(backend.sent('play_sound')).toEqual([]);

    // Not capturing, the combination plays again.
    act(() => backend.press('Ctrl+Shift+KeyK'));
    await waitFor(() => expect(backend.sent('play_sound')).toHaveLength(1));
  });

  it('stops listening once the editor closes', async () => {
    const { user } = await startCapture();
    await user.click(screen.getByRole('button', { name: 'Отмена' }));
    const e = new KeyboardEvent('keydown', { code: 'KeyA', bubbles: true, cancelable: true });
    window.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(false);
  });
});

describe('editing and deleting', () => {
  const library = {
    sounds: [
      sound('a', 'Гудок', { hotkey: 'Ctrl+Shift+KeyA', color: TILE_COLORS[0] }),
      sound('b', 'Сирена'),
      sound('c', 'Бум'),
    ],
  };

  it('changing only the colour keeps the hotkey, the id, the path and the place', async () => {
    const { user } = await startMain(library);
    await openMenuOf(user, 'Гудок');
    await user.click(screen.getByRole('menuitem', { name: 'Изменить' }));
    expect(screen.queryByRole('menu')).toBeNull();
    expect(captureBox().textContent).toBe('Ctrl+Shift+A'); // opened, but not capturing
    await user.click(screen.getByRole('radio', { name: TILE_COLORS[2] }));
    await user.click(screen.getByRole('button', { name: 'Сохранить' }));
    await waitFor(() => expect(storedSounds()).toHaveLength(3));
    expect(storedSounds()![0]).toEqual({ ...library.sounds[0], color: TILE_COLORS[2] });
    expect(storedSounds()!.map((s) => s.id)).toEqual(['a', 'b', 'c']);
  });

  it('shows a sound of a removed category as in none, until a category is chosen', async () => {
    const orphan = sound('o', 'Сирота', { categoryId: 'gone' });
    const categorySelect = () => screen.getByLabelText('Категория') as HTMLSelectElement;
    const chosen = () => categorySelect().selectedOptions[0]?.textContent;
    const { user } = await startMain({ sounds: [orphan] });
    await openMenuOf(user, 'Сирота');
    await user.click(screen.getByRole('menuitem', { name: 'Изменить' }));
    expect(chosen()).toBe('Без категории');
    // Saved untouched, it stays in no category.
    await user.click(screen.getByRole('button', { name: 'Сохранить' }));
    await waitFor(() => expect(storedSounds()).toHaveLength(1));
    expect(storedSounds()![0].categoryId).toBe('gone');

    await openMenuOf(user, 'Сирота');
    await user.click(screen.getByRole('menuitem', { name: 'Изменить' }));
    await user.selectOptions(categorySelect(), 'Общее');
    expect(chosen()).toBe('Общее');
    await user.click(screen.getByRole('button', { name: 'Сохранить' }));
    await waitFor(() => expect(storedSounds()![0].categoryId).toBe('general'));
    expect(storedSounds()).toEqual([{ ...orphan, categoryId: 'general' }]);
  });

  it('cancelling an edit leaves the sound as it was and saves nothing', async () => {
    const { user } = await startMain(library);
    await openMenuOf(user, 'Сирена');
    await user.click(screen.getByRole('menuitem', { name: 'Изменить' }));
    await user.type(nameField(), ' громко');
    await user.click(document.querySelector('.modal-overlay')!);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(tile('Сирена')).toBeTruthy();
    await settle();
    expect(backend.sent('store.set')).toEqual([]);
  });

  it('deletes at once, keeping the order of the others, and a playing chip turns into "Звук"', async () => {
    const { user } = await startMain(library);
    await user.click(tile('Сирена'));
    await waitFor(() => expect(document.querySelector('.active-chip')?.textContent).toBe('Сирена'));
    await openMenuOf(user, 'Сирена');
    await user.click(screen.getByRole('menuitem', { name: 'Удалить' }));
    expect(screen.queryByRole('menu')).toBeNull();
    expect(screen.queryByTitle('Сирена')).toBeNull();
    expect(document.querySelector('.active-chip')?.textContent).toBe('Звук');
    expect(backend.sent('stop_sound')).toEqual([]);
    await waitFor(() => expect(storedSounds()?.map((s) => s.id)).toEqual(['a', 'c']));
    // Its hotkey event plays nothing any more.
    backend.emit('hotkey-triggered', 'b');
    await settle();
    expect(backend.sent('play_sound')).toHaveLength(1);
  });
});

describe('creating a category', () => {
  it.each([
    ['spaces only', '   ', null],
    ['a padded name', '  Мемы ', 'Мемы'],
  ])('with %s', async (_label, typed, created) => {
    const { user } = await startMain({ sounds: [sound('a', 'Гудок')] });
    await user.click(screen.getByRole('button', { name: 'Новая категория' }));
    const input = screen.getByPlaceholderText('Например: Мемы');
    expect(document.activeElement).toBe(input);
    await user.type(input, typed + '{Enter}');
    expect(screen.getByRole('dialog')).toBeTruthy(); // Enter does nothing
    await user.click(screen.getByRole('button', { name: 'Создать' }));
    await settle();
    if (created === null) {
      expect(screen.getByRole('dialog')).toBeTruthy();
      expect(backend.sent('store.set')).toEqual([]);
      return;
    }
    expect(screen.queryByRole('dialog')).toBeNull();
    const rows = Array.from(document.querySelectorAll('.sidebar .cat-item'));
    expect(rows.map((r) => r.textContent)).toEqual(['Все звуки1', 'Общее1', 'Мемы0']);
    expect(rows[2].className).toBe('cat-item');
    expect(rows[0].className).toContain('active');
    expect(backend.saved?.categories).toEqual([
      { id: 'general', name: 'Общее' },
      { id: expect.stringMatching(/^[0-9a-f-]{36}$/), name: 'Мемы' },
    ]);
    expect(backend.sent('store.set').map((c) => c.args.key)).toEqual(['categories']);
  });

  it('a failed save keeps the category on the page', async () => {
    const { user } = await startMain();
    backend.refuse('store.save', 'disk full');
    await user.click(screen.getByRole('button', { name: 'Новая категория' }));
    await user.type(screen.getByPlaceholderText('Например: Мемы'), 'Мемы');
    await user.click(screen.getByRole('button', { name: 'Создать' }));
    await settle();
    expect(screen.getByText('Мемы')).toBeTruthy();
  });

  it('a failing set stops the save there', async () => {
    const { user } = await startMain();
    backend.answer('store.set', () => {
      throw new Refusal('gone');
    });
    await user.click(screen.getByRole('button', { name: 'Новая категория' }));
    await user.type(screen.getByPlaceholderText('Например: Мемы'), 'Мемы');
    await user.click(screen.getByRole('button', { name: 'Создать' }));
    await settle();
    expect(backend.sent('store.set')).toHaveLength(1);
    expect(backend.sent('store.save')).toEqual([]);
  });
});
