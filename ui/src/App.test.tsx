import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import userEvent from '@testing-library/user-event';
import { backend, deferred, Refusal } from './test/fakePlatform';
import {
  advance,
  chipNames,
  finishFirstRun,
  onFakeClock,
  ONBOARDED,
  renderApp,
  settle,
  sound,
  startFirstRun,
  startMain,
  tile,
} from './test/app';
import { DEFAULT_SETTINGS } from './library';

vi.mock('./platform', async () => (await import('./test/fakePlatform')).fakePlatform);

const consoleErrors = () => vi.spyOn(console, 'error').mockImplementation(() => {});
const loggedWith = (spy: ReturnType<typeof consoleErrors>, text: string) =>
  spy.mock.calls.filter((c) => c[0] === text);

describe('start-up', () => {
  it('on a first start opens the store first, subscribes at once, reads the records and lists the devices', async () => {
    const load = deferred<number>();
    backend.answer('store.load', () => load.promise);
    const { container } = renderApp();

    // Nothing has answered yet: the store request and both subscriptions are out.
    await waitFor(() => expect(backend.ops()).toContain('listen'));
    expect(backend.calls.slice(0, 3)).toEqual([
      { op: 'store.load', args: { path: 'brimtala-store.json' } },
      { op: 'listen', args: { event: 'hotkey-triggered' } },
      { op: 'listen', args: { event: 'sound-finished' } },
    ]);
    expect(container.querySelector('.app-shell')?.childElementCount).toBe(0);

    load.resolve(1);
    await screen.findByRole('heading', { name: 'Первая настройка Brimtala' });
    await settle();

    const rest = backend.ops().filter((op) => !op.startsWith('listen') && op !== 'unlisten');
    expect(rest).toEqual([
      'store.load',
      'store.get',
      'store.get',
      'store.get',
      'get_output_devices',
      'get_input_devices',
    ]);
    expect(backend.sent('store.get').map((c) => c.args.key)).toEqual(['categories', 'sounds', 'settings']);
    expect(backend.sent('get_output_devices')[0].args).toEqual({});
    // Strict mode mounts twice; the page still ends with one live subscription per event.
    expect(backend.listenerCount('hotkey-triggered')).toBe(1);
    expect(backend.listenerCount('sound-finished')).toBe(1);
  });

  it.each([
    ['both devices saved', { micDevice: 'Mic', virtualDevice: 'CABLE Input', micGain: 0.37 }, true],
    ['no virtual device', { micDevice: 'Mic', virtualDevice: null }, false],
    ['no microphone', { micDevice: null, virtualDevice: 'CABLE Input' }, false],
    ['nothing saved', {}, false],
  ])('with %s, the mixer is started only when mixing is enabled', async (_label, saved, mixes) => {
    await startMain({ settings: saved });
    await settle();
    const commands = backend.commands().map((c) => [c.op, c.args]);
    const devices = [
      ['get_output_devices', {}],
      ['get_input_devices', {}],
    ];
    const mixer = mixes
      ? [
          ['configure_mixer', { micDevice: 'Mic', virtualDevice: 'CABLE Input' }],
          ['set_mic_gain', { gain: 0.37 }],
        ]
      : [];
    expect(commands).toEqual([...devices, ...mixer]);
    expect(backend.sent('store.set')).toEqual([]);
    expect(backend.sent('store.save')).toEqual([]);
  });

  it('logs a refused mixer and sends no gain after it, then shows the main view all the same', async () => {
    const errors = consoleErrors();
    backend.refuse('configure_mixer', "Микрофон 'Mic' не найден");
    await startMain({ settings: { micDevice: 'Mic', virtualDevice: 'CABLE Input' } });
    await settle();
    expect(backend.sent('set_mic_gain')).toEqual([]);
    expect(loggedWith(errors, 'Не удалось запустить микшер при старте')).toEqual([
      ['Не удалось запустить микшер при старте', "Микрофон 'Mic' не найден"],
    ]);
  });

  it('keeps both device lists empty when one of the two requests fails', async () => {
    const errors = consoleErrors();
    backend.refuse('get_input_devices', 'no server');
    await startFirstRun();
    const playback = screen.getByLabelText('Наушники / динамики (это слышишь только ты)');
    expect(within(playback).getAllByRole('option').map((o) => o.textContent)).toEqual([
      'Устройство по умолчанию',
    ]);
    expect(loggedWith(errors, 'Не удалось получить список аудио-устройств')).toHaveLength(1);
  });

  it('waits for both device answers before the mixer step, even after one has failed', async () => {
    const errors = consoleErrors();
    const outputs = deferred<string[]>();
    backend.answer('get_output_devices', () => outputs.promise);
    backend.refuse('get_input_devices', 'no server');
    const { container } = renderApp({ settings: { ...ONBOARDED, micDevice: 'Mic', virtualDevice: 'CABLE Input' } });
    await waitFor(() => expect(backend.sent('get_input_devices')).toHaveLength(1));
    await settle();
    expect(backend.sent('configure_mixer')).toEqual([]);
    expect(container.querySelector('.app-shell')?.childElementCount).toBe(0);

    outputs.resolve(['Speakers']);
    await screen.findByRole('banner');
    expect(backend.commands().map((c) => c.op)).toEqual([
      'get_output_devices',
      'get_input_devices',
      'configure_mixer',
      'set_mic_gain',
    ]);
    expect(loggedWith(errors, 'Не удалось получить список аудио-устройств')).toEqual([
      ['Не удалось получить список аудио-устройств', 'no server'],
    ]);
  });

  it('takes stored records as they are, merging only the settings over the defaults', async () => {
    await startFirstRun({ categories: [], settings: { masterVolume: 0.5 } });
    // onboarded kept its default, so the first-run dialog shows; finish it to see the rest.
    await finishFirstRun();
    expect(document.querySelectorAll('.sidebar .cat-item')).toHaveLength(1); // only "Все звуки"
    expect(screen.getByRole('slider', { name: 'Общая громкость' })).toHaveProperty('value', '50');
  });

  const goodFile = { sounds: [sound('s1', 'Гудок')], settings: ONBOARDED };
  it.each<[string, Record<string, unknown>, () => void]>([
    ['the store cannot be opened', goodFile, () => backend.refuse('store.load', 'denied')],
    [
      'a read fails after the store was opened',
      goodFile,
      () =>
        backend.answer('store.get', (args: Record<string, unknown>) => {
          if (args.key === 'settings') throw new Refusal('read error');
          return backend.data[args.key as string];
        }),
    ],
    ['a record has the wrong shape', { sounds: { not: 'a list' }, settings: ONBOARDED }, () => {}],
    ['a sound\'s hotkey is a number', { sounds: [{ ...sound('s1', 'Гудок'), hotkey: 5 }], settings: ONBOARDED }, () => {}],
    ['a sound\'s name is an object', { sounds: [{ ...sound('s1', 'Гудок'), name: { ru: 'Гудок' } }], settings: ONBOARDED }, () => {}],
    ['a sound lacks its path', { sounds: [{ ...sound('s1', 'Гудок'), path: undefined }], settings: ONBOARDED }, () => {}],
    ['a category\'s name is a number', { categories: [{ id: 'general', name: 7 }], settings: ONBOARDED }, () => {}],
    ['a setting is of the wrong type', { settings: { ...ONBOARDED, masterVolume: '80' } }, () => {}],
  ])('when %s: logs it, runs on the defaults and never writes over the file', async (_label, file, breakIt) => {
    const errors = consoleErrors();
    breakIt();
    renderApp(file);
    await screen.findByRole('heading', { name: 'Первая настройка Brimtala' });
    expect(loggedWith(errors, 'Не удалось загрузить сохранённые данные')).toHaveLength(1);

    await finishFirstRun();
    fireEvent.change(screen.getByRole('slider', { name: 'Общая громкость' }), { target: { value: '20' } });
    await settle();
    expect(backend.sent('store.set')).toEqual([]);
    expect(backend.sent('store.save')).toEqual([]);
    expect(backend.data).toEqual(file);
    expect(screen.getByText('Пока тихо')).toBeTruthy();
  });
});

describe('first-run completion', () => {
  it('plays the test sound, shows the check mark, and after 600 ms saves the settings of the press with onboarded', async () => {
    const { user } = await startFirstRun();
    await user.selectOptions(screen.getByLabelText('Наушники / динамики (это слышишь только ты)'), 'Headphones');
    await settle();
    expect(backend.sent('store.set')).toEqual([]); // first-run choices stay in memory

    await onFakeClock(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Готово' }));
      await advance(0);
      expect(screen.getByRole('button', { name: 'Готово ✓' })).toBeTruthy();
      // A choice made while the check mark shows is not what gets completed.
      fireEvent.change(screen.getByLabelText('Наушники / динамики (это слышишь только ты)'), {
        target: { value: 'Speakers' },
      });
      await advance(599);
      expect(screen.queryByRole('banner')).toBeNull();
      await advance(1);
    });
    await screen.findByRole('banner');

    expect(backend.sent('play_test_sound').map((c) => c.args)).toEqual([{ device: 'Headphones' }]);
    // Mixing off: the mixer is left holding no device.
    expect(backend.sent('configure_mixer').map((c) => c.args)).toEqual([{ micDevice: null, virtualDevice: null }]);
    expect(backend.saved).toEqual({
      settings: { ...DEFAULT_SETTINGS, primaryDevice: 'Headphones', onboarded: true },
    });
  });

  it('takes no second press while the check mark shows, so no late close undoes a later change', async () => {
    const { user } = await startFirstRun();
    await user.selectOptions(screen.getByLabelText('Твой микрофон'), 'Mic');
    await user.selectOptions(
      screen.getByLabelText('Куда отправлять смешанный звук (выбери это же устройство как микрофон в Discord/Zoom)'),
      'CABLE Input',
    );
    await onFakeClock(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Готово' }));
      await advance(0);
      // A second check, were there one, would be answered only after the first has closed the dialog.
      const answerLate = backend.holdNext('play_test_sound');
      fireEvent.click(screen.getByRole('button', { name: 'Готово ✓' }));
      await advance(600);
      expect(screen.getByRole('banner')).toBeTruthy();
      fireEvent.change(screen.getByRole('slider', { name: 'Общая громкость' }), { target: { value: '50' } });
      answerLate();
      await advance(5000);
    });
    await settle();
    expect(backend.sent('play_test_sound')).toHaveLength(1);
    expect(backend.sent('configure_mixer')).toHaveLength(1);
    expect(backend.saved?.settings).toMatchObject({ onboarded: true, masterVolume: 0.5 });
  });

  it('with a refused mixer stays in the dialog, shows the error and saves nothing', async () => {
    backend.refuse('configure_mixer', "Виртуальное устройство 'CABLE Input' не найдено");
    backend.refuse('play_test_sound', 'ignored');
    const { user } = await startFirstRun();
    await user.selectOptions(screen.getByLabelText('Твой микрофон'), 'Mic');
    await user.selectOptions(
      screen.getByLabelText('Куда отправлять смешанный звук (выбери это же устройство как микрофон в Discord/Zoom)'),
      'CABLE Input',
    );
    await user.click(screen.getByRole('button', { name: 'Готово' }));
    await screen.findByText(
      "Не получилось включить микширование: Виртуальное устройство 'CABLE Input' не найдено",
    );
    expect(screen.getByRole('button', { name: 'Готово' })).toBeTruthy();
    expect(backend.sent('set_mic_gain')).toEqual([]);
    expect(backend.saved).toBeNull();
    expect(screen.queryByRole('banner')).toBeNull();
  });
});

describe('playing and stopping', () => {
  const library = {
    sounds: [sound('a', 'Гудок'), sound('b', 'Сирена', { volume: 1 })],
  };

  it('sends the sound with the master volume, the device and the mixing flag, and shows one chip', async () => {
    const { user } = await startMain({
      ...library,
      settings: { primaryDevice: 'Headphones', micDevice: 'Mic', virtualDevice: 'CABLE Input' },
    });
    await user.click(tile('Гудок'));
    await waitFor(() => expect(chipNames()).toEqual(['Гудок']));
    expect(backend.sent('play_sound').map((c) => c.args)).toEqual([
      { path: 'C:\\Звуки\\Гудок.mp3', volume: 0.8, primaryDevice: 'Headphones', mixEnabled: true },
    ]);
    expect(tile('Гудок').className).toContain('playing');

    await user.click(tile('Сирена'));
    await waitFor(() => expect(chipNames()).toEqual(['Сирена']));
    expect(tile('Гудок').className).not.toContain('playing');
  });

  it('moves the master volume: saves it, sends it, and uses it for the next play', async () => {
    // A member the page does not know is written back with the rest.
    const { user } = await startMain({ ...library, settings: { legacyTheme: 'dark' } });
    fireEvent.change(screen.getByRole('slider', { name: 'Общая громкость' }), { target: { value: '50' } });
    await waitFor(() => expect(backend.saved).not.toBeNull());
    expect(backend.sent('set_master_volume').map((c) => c.args)).toEqual([{ volume: 0.5 }]);
    expect(backend.saved?.settings).toEqual({ ...ONBOARDED, legacyTheme: 'dark', masterVolume: 0.5 });
    expect(backend.ops().filter((op) => op.startsWith('store.set') || op === 'store.save')).toEqual([
      'store.set',
      'store.save',
    ]);

    await user.click(tile('Гудок'));
    await waitFor(() => expect(backend.sent('play_sound')).toHaveLength(1));
    expect(backend.sent('play_sound')[0].args).toMatchObject({ volume: 0.5, primaryDevice: null, mixEnabled: false });
  });

  it('logs a failed play and drops the chip of the sound the back end stopped before trying it', async () => {
    const errors = consoleErrors();
    const { user } = await startMain(library);
    await user.click(tile('Гудок'));
    await waitFor(() => expect(chipNames()).toEqual(['Гудок']));
    backend.refuse('play_sound', 'Не удалось открыть файл: нет такого файла');
    await user.click(tile('Сирена'));
    await waitFor(() => expect(loggedWith(errors, 'Не удалось воспроизвести звук')).toHaveLength(1));
    expect(loggedWith(errors, 'Не удалось воспроизвести звук')[0][1]).toBe(
      'Не удалось открыть файл: нет такого файла',
    );
    expect(chipNames()).toEqual([]);
    expect(document.querySelectorAll('.sound-tile.playing')).toHaveLength(0);
  });

  it.each([
    ['the later answer comes first', ['second', 'first']],
    ['the answers come in order', ['first', 'second']],
  ] as const)('keeps the chip of the play sent last when two overlap (%s)', async (_label, order) => {
    const answers = { first: deferred<string>(), second: deferred<string>() };
    const queue = [answers.first, answers.second];
    backend.answer('play_sound', () => queue.shift()!.promise);
    const errors = consoleErrors();
    const { user } = await startMain(library);
    await user.click(tile('Гудок'));
    await user.click(tile('Сирена'));
    answers[order[0]].resolve(`i-${order[0]}`);
    answers[order[1]].resolve(`i-${order[1]}`);
    await settle();
    // The back end took the second play after the first and stopped the first with it.
    expect(chipNames()).toEqual(['Сирена']);
    // A failed first play, answered late, does not take the second one's chip either.
    backend.answer('play_sound', () => queue.shift()!.promise);
    queue.push(deferred<string>(), deferred<string>());
    const [failing, playing] = queue;
    await user.click(tile('Гудок'));
    await user.click(tile('Сирена'));
    playing.resolve('i-third');
    await waitFor(() => expect(backend.sent('play_sound')).toHaveLength(4));
    failing.reject('Не удалось открыть файл');
    await settle();
    expect(loggedWith(errors, 'Не удалось воспроизвести звук')).toHaveLength(1);
    expect(chipNames()).toEqual(['Сирена']);
    // The stale answers asked for no stop, which would end the newer sound's mix.
    expect(backend.sent('stop_sound')).toEqual([]);
  });

  it.each([
    ['a tile', (user: ReturnType<typeof userEvent.setup>) => user.click(tile('Гудок'))],
    ['its hotkey', async () => act(() => backend.emit('hotkey-triggered', 'a'))],
  ])('"Стоп всё" while a play from %s is unanswered: no chip, and that instance is stopped', async (_label, start) => {
    const { user } = await startMain({
      ...library,
      settings: { micDevice: 'Mic', virtualDevice: 'CABLE Input' },
    });
    const answer = backend.holdNext('play_sound');
    await start(user);
    await waitFor(() => expect(backend.sent('play_sound')).toHaveLength(1));
    await user.click(screen.getByRole('button', { name: 'Стоп всё' }));
    answer();
    await waitFor(() => expect(backend.sent('stop_sound')).toHaveLength(1));
    await settle();
    expect(chipNames()).toEqual([]);
    expect(document.querySelectorAll('.sound-tile.playing')).toHaveLength(0);
    // In case the stop reached the mixer before the play did.
    expect(backend.sent('stop_sound')[0].args).toEqual({ instanceId: 'instance-1' });

    // A play after the stop shows as usual.
    await user.click(tile('Сирена'));
    await waitFor(() => expect(chipNames()).toEqual(['Сирена']));
    expect(backend.sent('stop_sound')).toHaveLength(1);
  });

  it('adds no chip for a sound that finished before its play was answered', async () => {
    const { user } = await startMain(library);
    await user.click(tile('Гудок'));
    await waitFor(() => expect(chipNames()).toEqual(['Гудок']));
    const answer = backend.holdNext('play_sound');
    await user.click(tile('Сирена'));
    await waitFor(() => expect(backend.sent('play_sound')).toHaveLength(2));
    act(() => backend.emit('sound-finished', 'instance-2'));
    answer();
    await settle();
    // The back end stopped Гудок when it started Сирена, and Сирена is over.
    expect(chipNames()).toEqual([]);
    expect(document.querySelectorAll('.sound-tile.playing')).toHaveLength(0);

    await user.click(tile('Гудок'));
    await waitFor(() => expect(chipNames()).toEqual(['Гудок']));
  });

  it.each([
    ['stops one chip', 'stop_sound', { instanceId: 'instance-1' }],
    ['stops everything', 'stop_all', {}],
  ])('%s at once, even when the request fails', async (_label, op, args) => {
    backend.refuse(op, 'sending on a closed channel');
    const { user } = await startMain(library);
    await user.click(tile('Гудок'));
    await waitFor(() => expect(chipNames()).toEqual(['Гудок']));
    const target =
      op === 'stop_sound' ? screen.getByTitle('Остановить') : screen.getByRole('button', { name: 'Стоп всё' });
    await user.click(target);
    expect(chipNames()).toEqual([]);
    expect(screen.getByText('Ничего не играет — нажми на плитку, чтобы запустить звук')).toBeTruthy();
    expect(backend.sent(op).map((c) => c.args)).toEqual([args]);
  });

  it('removes a chip when its sound finishes, and ignores ids it does not list', async () => {
    const { user } = await startMain(library);
    await user.click(tile('Гудок'));
    await waitFor(() => expect(chipNames()).toEqual(['Гудок']));
    act(() => backend.emit('sound-finished', 'someone-else'));
    expect(chipNames()).toEqual(['Гудок']);
    act(() => backend.emit('sound-finished', 'instance-1'));
    expect(chipNames()).toEqual([]);
  });

  it('plays a sound on its hotkey with the settings of that moment, and ignores unknown ids', async () => {
    const { user } = await startMain(library);
    fireEvent.change(screen.getByRole('slider', { name: 'Общая громкость' }), { target: { value: '30' } });
    await user.click(screen.getByTitle('Настройки'));
    await user.selectOptions(screen.getByLabelText('Наушники / динамики (это слышишь только ты)'), 'Speakers');
    await user.click(screen.getByRole('button', { name: 'Закрыть' }));

    act(() => backend.emit('hotkey-triggered', 'no-such-sound'));
    act(() => backend.emit('hotkey-triggered', 'b'));
    await waitFor(() => expect(chipNames()).toEqual(['Сирена']));
    expect(backend.sent('play_sound').map((c) => c.args)).toEqual([
      { path: 'C:\\Звуки\\Сирена.mp3', volume: 0.3, primaryDevice: 'Speakers', mixEnabled: false },
    ]);
  });
});

describe('hotkey synchronisation', () => {
  it('registers every stored hotkey at start, one request after the other', async () => {
    const answers = [deferred(), deferred()];
    let n = 0;
    backend.answer('register_hotkey_cmd', () => answers[n++].promise);
    await startMain({
      sounds: [
        sound('a', 'Гудок', { hotkey: 'Ctrl+KeyA' }),
        sound('b', 'Сирена'),
        sound('c', 'Бум', { hotkey: 'Alt+Digit1' }),
      ],
    });
    await waitFor(() => expect(backend.sent('register_hotkey_cmd')).toHaveLength(1));
    await settle();
    expect(backend.sent('register_hotkey_cmd')).toHaveLength(1);
    answers[0].resolve(null);
    await waitFor(() => expect(backend.sent('register_hotkey_cmd')).toHaveLength(2));
    expect(backend.sent('register_hotkey_cmd').map((c) => c.args)).toEqual([
      { shortcut: 'Ctrl+KeyA', soundId: 'a' },
      { shortcut: 'Alt+Digit1', soundId: 'c' },
    ]);
    answers[1].resolve(null);
  });

  type User = ReturnType<typeof renderApp>['user'];

  async function editHotkey(user: User, name: string, press: () => void) {
    await user.click(within(tile(name)).getByRole('button', { name: 'Меню' }));
    await user.click(screen.getByRole('menuitem', { name: 'Горячая клавиша' }));
    await user.click(document.querySelector('.hotkey-capture')!);
    press();
    await user.click(screen.getByRole('button', { name: 'Сохранить' }));
  }

  const hotkeyOps = () =>
    backend.calls
      .filter((c) => c.op === 'register_hotkey_cmd' || c.op === 'unregister_hotkey_cmd')
      .map((c) => [c.op, c.args]);

  it('follows assigning, changing, renaming and deleting', async () => {
    const { user } = await startMain({ sounds: [sound('a', 'Гудок'), sound('b', 'Сирена')] });
    await settle();

    await editHotkey(user, 'Гудок', () => fireEvent.keyDown(window, { code: 'KeyG', ctrlKey: true }));
    await waitFor(() => expect(hotkeyOps()).toHaveLength(1));
    expect(hotkeyOps()).toEqual([['register_hotkey_cmd', { shortcut: 'Ctrl+KeyG', soundId: 'a' }]]);

    await editHotkey(user, 'Гудок', () => fireEvent.keyDown(window, { code: 'F5' }));
    await waitFor(() => expect(hotkeyOps()).toHaveLength(3));
    expect(hotkeyOps().slice(1)).toEqual([
      ['unregister_hotkey_cmd', { shortcut: 'Ctrl+KeyG' }],
      ['register_hotkey_cmd', { shortcut: 'F5', soundId: 'a' }],
    ]);

    await user.click(within(tile('Гудок')).getByRole('button', { name: 'Меню' }));
    await user.click(screen.getByRole('menuitem', { name: 'Изменить' }));
    await user.clear(screen.getByLabelText('Название'));
    await user.type(screen.getByLabelText('Название'), 'Гудок 2');
    await user.click(screen.getByRole('button', { name: 'Сохранить' }));
    await settle();
    expect(hotkeyOps()).toHaveLength(3);

    await user.click(within(tile('Гудок 2')).getByRole('button', { name: 'Меню' }));
    await user.click(screen.getByRole('menuitem', { name: 'Удалить' }));
    await waitFor(() => expect(hotkeyOps()).toHaveLength(4));
    expect(hotkeyOps()[3]).toEqual(['unregister_hotkey_cmd', { shortcut: 'F5' }]);
  });

  const deleteSound = async (user: User, name: string) => {
    await user.click(within(tile(name)).getByRole('button', { name: 'Меню' }));
    await user.click(screen.getByRole('menuitem', { name: 'Удалить' }));
  };

  // Unregistering a text frees it for every sound bound to it, so the sound
  // that keeps it must be registered again.
  it.each([
    {
      change: 'is deleted',
      letGo: (user: User) => deleteSound(user, 'Гудок'),
      after: [
        ['unregister_hotkey_cmd', { shortcut: 'Ctrl+KeyA' }],
        ['register_hotkey_cmd', { shortcut: 'Ctrl+KeyA', soundId: 'b' }],
      ],
      bound: { b: 'Ctrl+KeyA' },
      grabbed: ['Ctrl+KeyA'],
    },
    {
      change: 'moves to F5',
      letGo: (user: User) =>
        editHotkey(user, 'Гудок', () => fireEvent.keyDown(window, { code: 'F5' })),
      after: [
        ['unregister_hotkey_cmd', { shortcut: 'Ctrl+KeyA' }],
        ['register_hotkey_cmd', { shortcut: 'F5', soundId: 'a' }],
        ['register_hotkey_cmd', { shortcut: 'Ctrl+KeyA', soundId: 'b' }],
      ],
      bound: { a: 'F5', b: 'Ctrl+KeyA' },
      grabbed: ['Ctrl+KeyA', 'F5'],
    },
  ])('with one hotkey on two sounds, when one $change the other still plays on it', async (c) => {
    const { letGo, after, bound, grabbed } = c;
    consoleErrors(); // the second grab of the shared text is refused and logged
    const { user } = await startMain({
      sounds: [sound('a', 'Гудок', { hotkey: 'Ctrl+KeyA' }), sound('b', 'Сирена', { hotkey: 'Ctrl+KeyA' })],
    });
    await waitFor(() => expect(hotkeyOps()).toHaveLength(2));
    await letGo(user);
    await waitFor(() => expect(hotkeyOps()).toHaveLength(2 + after.length));
    await settle();
    expect(hotkeyOps().slice(2)).toEqual(after);
    expect(backend.boundSounds()).toEqual(bound);
    expect([...backend.grabbed].sort()).toEqual(grabbed);

    act(() => backend.press('Ctrl+KeyA'));
    await waitFor(() => expect(backend.sent('play_sound')).toHaveLength(1));
    expect(backend.sent('play_sound')[0].args.path).toBe('C:\\Звуки\\Сирена.mp3');
  });

  it('a change made while a registration is still unanswered leaves only what the library shows', async () => {
    const { user } = await startMain({ sounds: [sound('a', 'Гудок')] });
    await settle();
    const release = backend.holdNext('register_hotkey_cmd');
    await editHotkey(user, 'Гудок', () => fireEvent.keyDown(window, { code: 'KeyG', ctrlKey: true }));
    await waitFor(() => expect(backend.sent('register_hotkey_cmd')).toHaveLength(1));
    await editHotkey(user, 'Гудок', () => fireEvent.keyDown(window, { code: 'F5' }));
    await settle();
    release();
    await settle();
    expect(within(tile('Гудок')).getByText('F5')).toBeTruthy();
    expect([...backend.grabbed]).toEqual(['F5']);
    expect(backend.boundSounds()).toEqual({ a: 'F5' });

    await deleteSound(user, 'Гудок');
    await settle();
    expect([...backend.grabbed]).toEqual([]);
    expect(backend.boundSounds()).toEqual({});
  });

  it('logs a refused hotkey once and does not retry it on an unrelated change', async () => {
    const errors = consoleErrors();
    backend.answer('register_hotkey_cmd', (args: Record<string, unknown>) => {
      if (args.shortcut === 'Ctrl+KeyA') throw new Refusal('HotKey already registered');
      return null;
    });
    const { user } = await startMain({
      sounds: [sound('a', 'Гудок', { hotkey: 'Ctrl+KeyA' }), sound('b', 'Сирена', { hotkey: 'Alt+KeyS' })],
    });
    await waitFor(() => expect(hotkeyOps()).toHaveLength(2));
    expect(loggedWith(errors, 'Не удалось назначить горячую клавишу')).toEqual([
      ['Не удалось назначить горячую клавишу', 'Ctrl+KeyA', 'HotKey already registered'],
    ]);

    await user.click(within(tile('Сирена')).getByRole('button', { name: 'Меню' }));
    await user.click(screen.getByRole('menuitem', { name: 'Удалить' }));
    await waitFor(() => expect(hotkeyOps()).toHaveLength(3));
    await settle();
    expect(hotkeyOps()[2]).toEqual(['unregister_hotkey_cmd', { shortcut: 'Alt+KeyS' }]);
  });

  it('hears both events while a new sound list is being subscribed, and plays a hotkey once', async () => {
    const { user } = await startMain({ sounds: [sound('a', 'Гудок', { hotkey: 'Alt+KeyG' }), sound('b', 'Сирена')] });
    await user.click(tile('Сирена'));
    await waitFor(() => expect(chipNames()).toEqual(['Сирена']));
    await settle();
    const before = backend.calls.length;
    const subscribed = backend.holdNext('listen');
    await user.click(within(tile('Сирена')).getByRole('button', { name: 'Меню' }));
    await user.click(screen.getByRole('menuitem', { name: 'Удалить' }));
    await waitFor(() => expect(backend.sent('listen').length).toBeGreaterThan(0));

    // The new hotkey subscription is not answered yet: the old one still plays, and the sound
    // that was playing still gets its end.
    act(() => backend.emit('sound-finished', 'instance-1'));
    expect(chipNames()).toEqual([]);
    act(() => backend.press('Alt+KeyG'));
    await waitFor(() => expect(chipNames()).toEqual(['Гудок']));

    subscribed();
    await settle();
    act(() => backend.press('Alt+KeyG'));
    await waitFor(() => expect(backend.sent('play_sound')).toHaveLength(3));
    await settle();
    expect(backend.sent('play_sound')).toHaveLength(3);
    expect(backend.listenerCount('hotkey-triggered')).toBe(1);
    expect(backend.listenerCount('sound-finished')).toBe(1);
    // Only the hotkey subscription is made again, and its old one ends after the new one is in place.
    const subscriptionOps = backend.calls
      .slice(before)
      .filter((c) => c.op === 'listen' || c.op === 'unlisten')
      .map((c) => [c.op, c.args.event]);
    expect(subscriptionOps).toEqual([
      ['listen', 'hotkey-triggered'],
      ['unlisten', 'hotkey-triggered'],
    ]);
  });

  it('hands a hotkey to one subscription only when two newer ones answer out of order', async () => {
    const { user } = await startMain({
      sounds: [sound('a', 'Гудок', { hotkey: 'Alt+KeyG' }), sound('b', 'Сирена'), sound('c', 'Смех')],
    });
    await settle();
    const listens = backend.sent('listen').length;
    const firstNew = backend.holdNext('listen');
    await user.click(within(tile('Сирена')).getByRole('button', { name: 'Меню' }));
    await user.click(screen.getByRole('menuitem', { name: 'Удалить' }));
    await waitFor(() => expect(backend.sent('listen')).toHaveLength(listens + 1));
    await user.click(within(tile('Смех')).getByRole('button', { name: 'Меню' }));
    await user.click(screen.getByRole('menuitem', { name: 'Удалить' }));
    await waitFor(() => expect(backend.sent('listen')).toHaveLength(listens + 2));
    await settle();
    // The newest is in place and the first ended; the middle one answers only now.
    act(() => backend.press('Alt+KeyG'));
    firstNew();
    await settle();
    act(() => backend.press('Alt+KeyG'));
    await settle();
    expect(backend.sent('play_sound')).toHaveLength(2);
    expect(backend.listenerCount('hotkey-triggered')).toBe(1);
  });

  it('lets a refused subscription go at once, leaving no rejection unhandled', async () => {
    // The test runner's own process (the page's code runs under Node here).
    type Listener = (reason: unknown) => void;
    const { process } = globalThis as unknown as {
      process: { on(e: string, f: Listener): void; off(e: string, f: Listener): void };
    };
    const unhandled: unknown[] = [];
    const onUnhandled = (reason: unknown) => unhandled.push(reason);
    process.on('unhandledRejection', onUnhandled);
    try {
      backend.refuse('listen', 'not allowed');
      await startMain({ sounds: [sound('a', 'Гудок')] });
      await settle();
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(unhandled).toEqual([]);
    } finally {
      process.off('unhandledRejection', onUnhandled);
    }
  });
});
