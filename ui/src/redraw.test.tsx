import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { chipNames, settle, sound, startMain, tile } from './test/app';
import { formatHotkey } from './hotkeys';

vi.mock('./platform', async () => (await import('./test/fakePlatform')).fakePlatform);
// Every tile with a hotkey formats it when it is drawn, so the calls tell which tiles were drawn.
vi.mock('./hotkeys', async (importOriginal) => {
  const actual = await importOriginal<typeof import('./hotkeys')>();
  return { ...actual, formatHotkey: vi.fn(actual.formatHotkey) };
});

// Strict mode draws each component twice; which tiles were drawn is what counts.
const drawn = () => [...new Set(vi.mocked(formatHotkey).mock.calls.map((c) => c[0]))].sort();

const library = {
  sounds: [
    sound('a', 'Гудок', { hotkey: 'Alt+KeyA' }),
    sound('b', 'Сирена', { hotkey: 'Alt+KeyB' }),
    sound('c', 'Смех', { hotkey: 'Alt+KeyC' }),
    sound('d', 'Без клавиши'),
  ],
};

describe('a change draws again only the tiles it concerns', () => {
  beforeEach(() => vi.mocked(formatHotkey).mockClear());

  it('draws no tile for the master slider, the menu, the editor or the dialogs', async () => {
    const { user } = await startMain(library);
    await settle();
    vi.mocked(formatHotkey).mockClear();

    fireEvent.change(screen.getByRole('slider', { name: 'Общая громкость' }), { target: { value: '40' } });
    await user.click(within(tile('Без клавиши')).getByRole('button', { name: 'Меню' }));
    await user.click(screen.getByRole('menuitem', { name: 'Изменить' }));
    await user.type(screen.getByLabelText('Название'), 'ab');
    await user.click(screen.getByRole('button', { name: 'Отмена' }));
    await user.click(screen.getByRole('button', { name: 'Новая категория' }));
    await user.keyboard('Мемы');
    await user.click(screen.getByTitle('Настройки'));
    await settle();
    expect(drawn()).toEqual([]);
  });

  it('draws the tiles whose playing state or sound changed, and no other', async () => {
    const { user } = await startMain(library);
    await settle();
    vi.mocked(formatHotkey).mockClear();

    await user.click(tile('Гудок'));
    await waitFor(() => expect(chipNames()).toEqual(['Гудок']));
    expect(drawn()).toEqual(['Alt+KeyA']);

    vi.mocked(formatHotkey).mockClear();
    await user.click(tile('Сирена'));
    await waitFor(() => expect(chipNames()).toEqual(['Сирена']));
    expect(drawn()).toEqual(['Alt+KeyA', 'Alt+KeyB']);

    vi.mocked(formatHotkey).mockClear();
    await user.click(within(tile('Смех')).getByRole('button', { name: 'Меню' }));
    await user.click(screen.getByRole('menuitem', { name: 'Изменить' }));
    await user.type(screen.getByLabelText('Название'), '!');
    vi.mocked(formatHotkey).mockClear();
    await user.click(screen.getByRole('button', { name: 'Сохранить' }));
    await waitFor(() => expect(tile('Смех!')).toBeTruthy());
    expect(drawn()).toEqual(['Alt+KeyC']);
  });
});
