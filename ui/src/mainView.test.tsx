import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { backend } from './test/fakePlatform';
import { ONBOARDED, settle, sound, startFirstRun, startMain, tile } from './test/app';

vi.mock('./platform', async () => (await import('./test/fakePlatform')).fakePlatform);

const library = {
  categories: [
    { id: 'general', name: 'Общее' },
    { id: 'memes', name: 'Мемы' },
  ],
  sounds: [
    sound('1', 'кот мяукает'),
    sound('2', 'Большой Кот', { categoryId: 'memes', hotkey: 'Ctrl+Shift+KeyA' }),
    sound('3', 'Собака', { path: 'C:\\кот\\собака.mp3' }),
    sound('4', 'Потерянный', { categoryId: 'deleted-category' }),
  ],
};

const rows = () =>
  Array.from(document.querySelectorAll('.sidebar .cat-item')).map((r) => [
    r.firstChild?.textContent,
    r.querySelector('.cat-count')?.textContent,
    r.classList.contains('active'),
  ]);
const tileNames = () => Array.from(document.querySelectorAll('.sound-tile:not(.add-tile)')).map((t) => t.getAttribute('title'));
const title = () => screen.getByRole('heading', { level: 2 }).textContent;

describe('library view', () => {
  it('filters by category and search while the sidebar counts the whole library', async () => {
    const { user } = await startMain(library);
    expect(title()).toBe('Все звуки');
    expect(tileNames()).toEqual(['кот мяукает', 'Большой Кот', 'Собака', 'Потерянный']);
    expect(rows()).toEqual([
      ['Все звуки', '4', true],
      ['Общее', '2', false],
      ['Мемы', '1', false],
    ]);

    await user.type(screen.getByPlaceholderText('Найти звук...'), '  КОТ ');
    expect(tileNames()).toEqual(['кот мяукает', 'Большой Кот']);

    await user.click(screen.getByText('Мемы'));
    expect(title()).toBe('Мемы');
    expect(tileNames()).toEqual(['Большой Кот']);
    expect((screen.getByPlaceholderText('Найти звук...') as HTMLInputElement).value).toBe('  КОТ ');
    expect(rows()).toEqual([
      ['Все звуки', '4', false],
      ['Общее', '2', false],
      ['Мемы', '1', true],
    ]);

    await user.click(screen.getByText('Общее'));
    expect(tileNames()).toEqual(['кот мяукает']); // Собака has кот in its path only
    await user.type(screen.getByPlaceholderText('Найти звук...'), 'ы');
    expect(screen.getByText('Пока тихо')).toBeTruthy();
    expect(document.querySelector('.add-tile')).toBeNull();
    expect(rows()[1]).toEqual(['Общее', '2', true]);
  });

  it('shows hotkey badges in their display form and an empty span without one', async () => {
    await startMain(library);
    expect(within(tile('Большой Кот')).getByText('Ctrl+Shift+A').className).toBe('tile-hotkey');
    expect(tile('Собака').querySelector('.tile-hotkey')).toBeNull();
    expect(tile('Собака').querySelector('.tile-bottom')?.children).toHaveLength(1);
  });

  it('draws the equaliser only on the playing tile', async () => {
    const { user } = await startMain(library);
    await user.click(tile('Собака'));
    await waitFor(() => expect(tile('Собака').querySelector('.tile-eq')).not.toBeNull());
    expect(tile('Собака').querySelectorAll('.tile-eq span')).toHaveLength(4);
    expect(document.querySelectorAll('.tile-eq')).toHaveLength(1);
  });
});

describe('keyboard', () => {
  type User = Awaited<ReturnType<typeof startMain>>['user'];
  async function tabTo(user: User, target: Element) {
    for (let i = 0; i < 30 && document.activeElement !== target; i++) await user.tab();
    expect(document.activeElement).toBe(target);
  }

  it('reaches the sidebar rows, the add tile and the colour dots, and presses them', async () => {
    const { user } = await startMain(library);
    const sidebar = screen.getByRole('complementary');
    await tabTo(user, within(sidebar).getByRole('button', { name: /^Мемы/ }));
    await user.keyboard('{Enter}');
    expect(title()).toBe('Мемы');
    expect(within(sidebar).getByRole('button', { current: true }).textContent).toBe('Мемы1');

    backend.answer('dialog.open', 'C:\\b.mp3');
    await tabTo(user, screen.getByRole('button', { name: 'Добавить звуки' }));
    await user.keyboard('{Enter}');
    await screen.findByRole('heading', { name: 'Настройка звука' });
    const dot = screen.getByRole('radio', { name: '#5cc8ff' });
    await tabTo(user, dot);
    await user.keyboard(' ');
    expect(screen.getByRole('radio', { checked: true })).toBe(dot);
  });
});

describe('context menu', () => {
  const menu = () => document.querySelector('.context-menu') as HTMLElement | null;

  it('opens at the pointer without playing, moves to another tile, and closes on a click elsewhere', async () => {
    const { user } = await startMain(library);
    fireEvent.click(within(tile('Собака')).getByRole('button', { name: 'Меню' }), { clientX: 700, clientY: 520 });
    expect(menu()?.style.left).toBe('700px');
    expect(menu()?.style.top).toBe('520px');
    expect(backend.sent('play_sound')).toEqual([]);

    fireEvent.click(within(tile('кот мяукает')).getByRole('button', { name: 'Меню' }), { clientX: 10, clientY: 20 });
    expect(menu()?.style.left).toBe('10px');

    await user.click(menu()!); // inside the menu: stays
    expect(menu()).not.toBeNull();

    await user.click(tile('Большой Кот'));
    expect(menu()).toBeNull();
    await waitFor(() => expect(backend.sent('play_sound')).toHaveLength(1));
    expect(backend.sent('play_sound')[0].args.path).toBe('C:\\Звуки\\Большой Кот.mp3');
  });

  it('leaves no window listener behind once closed', async () => {
    const added = vi.spyOn(window, 'addEventListener');
    const removed = vi.spyOn(window, 'removeEventListener');
    const { user } = await startMain(library);
    await user.click(within(tile('Собака')).getByRole('button', { name: 'Меню' }));
    await user.click(screen.getByRole('heading', { level: 2 }));
    expect(menu()).toBeNull();
    const clicks = (spy: typeof added) => spy.mock.calls.filter((c) => c[0] === 'click').map((c) => c[1]);
    expect(clicks(added).length).toBeGreaterThan(0);
    for (const listener of clicks(added)) expect(clicks(removed)).toContain(listener);
  });
});

describe('settings from the main view', () => {
  it('saves each choice at once, sends nothing on "Закрыть", and opens afresh', async () => {
    backend.refuse('configure_mixer', 'Микрофон не настроен');
    const { user } = await startMain({ settings: { micDevice: 'Mic' } });
    await settle();
    await user.click(screen.getByTitle('Настройки'));
    expect(screen.getByRole('heading', { name: 'Настройки звука' })).toBeTruthy();
    await user.selectOptions(
      screen.getByLabelText('Куда отправлять смешанный звук (выбери это же устройство как микрофон в Discord/Zoom)'),
      'CABLE Input',
    );
    await waitFor(() =>
      expect(backend.saved?.settings).toEqual({ ...ONBOARDED, micDevice: 'Mic', virtualDevice: 'CABLE Input' }),
    );
    await user.click(screen.getByRole('button', { name: 'Готово' }));
    await screen.findByText('Не получилось включить микширование: Микрофон не настроен');
    await user.click(screen.getByRole('button', { name: 'Закрыть' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(backend.sent('configure_mixer')).toHaveLength(1);

    await user.click(screen.getByTitle('Настройки'));
    expect(screen.queryByText(/Не получилось включить микширование/)).toBeNull();
  });

  it('a "Готово" answered after its dialog was closed does not close the dialog opened since', async () => {
    const { user } = await startMain({ settings: { micDevice: 'Mic', virtualDevice: 'CABLE Input' } });
    await settle();
    await user.click(screen.getByTitle('Настройки'));
    const answer = backend.holdNext('configure_mixer');
    await user.click(screen.getByRole('button', { name: 'Готово' }));
    await user.click(screen.getByRole('button', { name: 'Закрыть' }));
    await user.click(screen.getByTitle('Настройки'));
    answer();
    await settle();
    expect(screen.getByRole('heading', { name: 'Настройки звука' })).toBeTruthy();
  });
});

describe('the mixing test', () => {
  const MIC_LABEL = 'Твой микрофон';
  const VIRTUAL_LABEL = 'Куда отправлять смешанный звук (выбери это же устройство как микрофон в Discord/Zoom)';
  const mixerOps = () =>
    backend
      .commands()
      .filter((c) => ['configure_mixer', 'set_mic_gain', 'play_test_sound_mixed'].includes(c.op))
      .map((c) => [c.op, c.args]);

  it('at the first run hands the mixer the devices on screen before playing', async () => {
    const { user } = await startFirstRun();
    await user.selectOptions(screen.getByLabelText(MIC_LABEL), 'Mic');
    await user.selectOptions(screen.getByLabelText(VIRTUAL_LABEL), 'CABLE Input');
    await user.click(screen.getByRole('button', { name: 'Проверить смешивание' }));
    await settle();
    expect(mixerOps()).toEqual([
      ['configure_mixer', { micDevice: 'Mic', virtualDevice: 'CABLE Input' }],
      ['set_mic_gain', { gain: 1 }],
      ['play_test_sound_mixed', {}],
    ]);
  });

  it('shows a refused device in the test line and plays nothing', async () => {
    const { user } = await startMain({ settings: { micDevice: 'Mic', virtualDevice: 'CABLE Input' } });
    await settle();
    await user.click(screen.getByTitle('Настройки'));
    backend.refuse('configure_mixer', "Устройство 'CABLE Input' не найдено");
    await user.click(screen.getByRole('button', { name: 'Проверить смешивание' }));
    expect(await screen.findByText("Устройство 'CABLE Input' не найдено")).toBeTruthy();
    await settle();
    expect(backend.sent('play_test_sound_mixed')).toEqual([]);
  });

  it.each([
    [
      'the devices the start handed it',
      { micDevice: 'Mic', virtualDevice: 'CABLE Input', micGain: 0.5 },
      [
        ['configure_mixer', { micDevice: 'Mic', virtualDevice: 'CABLE Input' }],
        ['set_mic_gain', { gain: 0.5 }],
      ],
    ],
    ['no devices, by closing what the test opened', {}, [['configure_mixer', { micDevice: null, virtualDevice: null }]]],
  ])('leaving without "Готово" gives the mixer back %s', async (_label, saved, restored) => {
    const { user } = await startMain({ settings: saved });
    await settle();
    await user.click(screen.getByTitle('Настройки'));
    await user.selectOptions(screen.getByLabelText(MIC_LABEL), 'Mic');
    await user.selectOptions(screen.getByLabelText(VIRTUAL_LABEL), 'Speakers');
    const before = backend.calls.length;
    await user.click(screen.getByRole('button', { name: 'Проверить смешивание' }));
    await user.click(screen.getByRole('button', { name: 'Закрыть' }));
    await settle();
    const tested = [
      ['configure_mixer', { micDevice: 'Mic', virtualDevice: 'Speakers' }],
      ['set_mic_gain', { gain: (saved as { micGain?: number }).micGain ?? 1 }],
      ['play_test_sound_mixed', {}],
    ];
    expect(
      backend.calls
        .slice(before)
        .filter((c) => !c.op.includes('.'))
        .map((c) => [c.op, c.args]),
    ).toEqual([...tested, ...restored]);

    // "Готово" after a test keeps what it handed over.
    await user.click(screen.getByTitle('Настройки'));
    await user.click(screen.getByRole('button', { name: 'Проверить смешивание' }));
    const confirmed = backend.calls.length;
    await user.click(screen.getByRole('button', { name: 'Готово' }));
    await settle();
    expect(backend.calls.slice(confirmed).filter((c) => !c.op.includes('.')).map((c) => c.op)).toEqual([
      'configure_mixer',
      'set_mic_gain',
    ]);
    expect(backend.sent('configure_mixer').at(-1)!.args).toEqual({ micDevice: 'Mic', virtualDevice: 'Speakers' });
  });
});
