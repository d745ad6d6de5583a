import { fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { useState } from 'react';
import { backend, deferred } from '../test/fakePlatform';
import { advance, onFakeClock, settle } from '../test/app';
import { DEFAULT_SETTINGS, type Settings } from '../library';
import { VIRTUAL_CABLE_URL } from '../config';
import { SettingsDialog } from './SettingsDialog';

vi.mock('../platform', async () => (await import('../test/fakePlatform')).fakePlatform);

const PLAYBACK = 'Наушники / динамики (это слышишь только ты)';
const MIC = 'Твой микрофон';
const VIRTUAL = 'Куда отправлять смешанный звук (выбери это же устройство как микрофон в Discord/Zoom)';
const MIXING: Settings = { ...DEFAULT_SETTINGS, micDevice: 'Mic', virtualDevice: 'CABLE Input' };

// What the window's web view reports on each system.
const SYSTEMS = {
  windows: {
    platform: 'Win32',
    userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0',
  },
  linux: {
    platform: 'Linux x86_64',
    userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15',
  },
};
function runOn(system: keyof typeof SYSTEMS) {
  vi.spyOn(navigator, 'platform', 'get').mockReturnValue(SYSTEMS[system].platform);
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(SYSTEMS[system].userAgent);
}

interface Options {
  settings?: Settings;
  outputDevices?: string[];
  inputDevices?: string[];
  mandatory?: boolean;
}

// Holds the settings the way App does, so that changes show in the dialog.
function renderDialog({
  settings = DEFAULT_SETTINGS,
  outputDevices = ['Speakers', 'CABLE Input', 'Voicemeeter Input'],
  inputDevices = ['Mic', 'Webcam Mic'],
  mandatory = false,
}: Options = {}) {
  const onChange = vi.fn();
  const onClose = vi.fn();
  function Host() {
    const [s, setS] = useState(settings);
    return (
      <SettingsDialog
        settings={s}
        outputDevices={outputDevices}
        inputDevices={inputDevices}
        mandatory={mandatory}
        onChange={(next) => {
          onChange(next);
          setS(next);
        }}
        onClose={onClose}
      />
    );
  }
  const user = userEvent.setup();
  render(<Host />);
  return { user, onChange, onClose };
}

const optionTexts = (label: string) =>
  within(screen.getByLabelText(label)).getAllByRole('option').map((o) => o.textContent);

describe('SettingsDialog lists', () => {
  it('offers the devices in their order, the virtual-looking ones first and marked in the virtual list', () => {
    renderDialog();
    expect(optionTexts(PLAYBACK)).toEqual(['Устройство по умолчанию', 'Speakers', 'CABLE Input', 'Voicemeeter Input']);
    expect(optionTexts(MIC)).toEqual(['Не использовать', 'Mic', 'Webcam Mic']);
    expect(optionTexts(VIRTUAL)).toEqual([
      'Не использовать',
      'CABLE Input ✓ похоже на виртуальное устройство',
      'Voicemeeter Input ✓ похоже на виртуальное устройство',
      'Speakers',
    ]);
  });

  it('offers only the default entries without device lists', () => {
    renderDialog({ outputDevices: [], inputDevices: [] });
    expect(optionTexts(PLAYBACK)).toEqual(['Устройство по умолчанию']);
    expect(optionTexts(MIC)).toEqual(['Не использовать']);
    expect(optionTexts(VIRTUAL)).toEqual(['Не использовать']);
  });

  it('shows the first option for a saved device that is not listed, without changing the settings', () => {
    const { onChange } = renderDialog({ settings: { ...DEFAULT_SETTINGS, primaryDevice: 'Gone USB' } });
    expect((screen.getByLabelText(PLAYBACK) as HTMLSelectElement).value).toBe('');
    expect(onChange).not.toHaveBeenCalled();
  });

  it.each([
    [PLAYBACK, 'Speakers', 'primaryDevice'],
    [MIC, 'Webcam Mic', 'micDevice'],
    [VIRTUAL, 'CABLE Input', 'virtualDevice'],
  ])('reports a choice in "%s" and null for the first option', async (label, device, field) => {
    const { user, onChange } = renderDialog();
    await user.selectOptions(screen.getByLabelText(label), device);
    expect(onChange).toHaveBeenLastCalledWith({ ...DEFAULT_SETTINGS, [field]: device });
    await user.selectOptions(screen.getByLabelText(label), '');
    expect(onChange).toHaveBeenLastCalledWith({ ...DEFAULT_SETTINGS, [field]: null });
  });

  it('shows the mixing test and the gain only while both mixing devices are chosen', async () => {
    const { user } = renderDialog();
    const mixingControls = () => [
      screen.queryByRole('button', { name: 'Проверить смешивание' }) !== null,
      screen.queryByLabelText('Громкость твоего голоса в смеси') !== null,
    ];
    await user.selectOptions(screen.getByLabelText(MIC), 'Mic');
    expect(mixingControls()).toEqual([false, false]);
    await user.selectOptions(screen.getByLabelText(VIRTUAL), 'CABLE Input');
    expect(mixingControls()).toEqual([true, true]);
    await user.selectOptions(screen.getByLabelText(MIC), '');
    expect(mixingControls()).toEqual([false, false]);
  });

  it('shows the gain in hundredths and reports each step', () => {
    const { onChange } = renderDialog({ settings: MIXING });
    const slider = screen.getByLabelText('Громкость твоего голоса в смеси') as HTMLInputElement;
    expect([slider.value, slider.min, slider.max, slider.step]).toEqual(['100', '0', '150', '1']);
    fireEvent.change(slider, { target: { value: '37' } });
    expect(onChange).toHaveBeenLastCalledWith({ ...MIXING, micGain: 0.37 });
  });
});

describe('SettingsDialog tests', () => {
  it('plays the test sound on the chosen device and stays busy for 900 ms after the answer', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const answer = deferred();
    backend.answer('play_test_sound', () => answer.promise);
    renderDialog({ settings: { ...DEFAULT_SETTINGS, primaryDevice: 'Speakers' } });
    await onFakeClock(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Проверить звук' }));
      await advance(0);
      const busy = screen.getByRole('button', { name: 'Играет…' }) as HTMLButtonElement;
      expect(busy.disabled).toBe(true);
      fireEvent.click(busy);
      await advance(5000); // no answer yet: still busy
      expect(busy.disabled).toBe(true);
      answer.reject("Устройство 'Speakers' не найдено");
      await advance(899);
      expect(screen.getByRole('button', { name: 'Играет…' })).toBeTruthy();
      await advance(1);
      expect(screen.getByRole('button', { name: 'Проверить звук' })).toBeTruthy();
    });
    expect(backend.sent('play_test_sound').map((c) => c.args)).toEqual([{ device: 'Speakers' }]);
    expect(errors).toHaveBeenCalledWith('Не удалось проиграть тестовый звук', "Устройство 'Speakers' не найдено");
  });

  it('shows the hint while the mixing test plays, and the error until the next test', async () => {
    renderDialog({ settings: MIXING });
    const hint = () => screen.queryByText(/Сейчас в выбранное устройство играет тестовый звук/);
    await onFakeClock(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Проверить смешивание' }));
      await advance(0);
      expect(hint()).not.toBeNull();
      await advance(900);
      expect(hint()).toBeNull();
      expect(screen.getByRole('button', { name: 'Проверить смешивание' })).toBeTruthy();

      backend.refuse('play_test_sound_mixed', 'Виртуальный выход не настроен');
      fireEvent.click(screen.getByRole('button', { name: 'Проверить смешивание' }));
      await advance(0);
      expect(screen.getByText('Виртуальный выход не настроен')).toBeTruthy();
      expect(hint()).toBeNull();
      await advance(900);
      expect(screen.getByText('Виртуальный выход не настроен')).toBeTruthy();

      backend.answer('play_test_sound_mixed', null);
      fireEvent.click(screen.getByRole('button', { name: 'Проверить смешивание' }));
      await advance(0);
      expect(screen.queryByText('Виртуальный выход не настроен')).toBeNull();
    });
    expect(backend.sent('play_test_sound_mixed').map((c) => c.args)).toEqual([{}, {}, {}]);
  });

  it('opens the cable download page through the URL opener, ignoring a refusal', async () => {
    runOn('windows');
    backend.refuse('opener.openUrl', 'not allowed');
    const { user } = renderDialog();
    const link = screen.getByRole('link', { name: 'VB-Cable' });
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await user.click(link);
    await settle();
    expect(backend.sent('opener.openUrl').map((c) => c.args)).toEqual([{ url: VIRTUAL_CABLE_URL }, { url: VIRTUAL_CABLE_URL }]);
    expect(VIRTUAL_CABLE_URL).toMatch(/^https?:\/\/\w+.+/);
  });
});

describe('SettingsDialog hints for the virtual cable', () => {
  const INFO_START =
    'Для «Куда отправлять смешанный звук» нужно виртуальное аудио-устройство — обычные колонки или наушники тут не подойдут. ';
  const HINT_START =
    'Сейчас в выбранное устройство играет тестовый звук вместе с твоим микрофоном — скажи что-нибудь и проверь в ';
  it.each([
    {
      system: 'windows' as const,
      info:
        'Если в списке выше такого устройства нет, скачай и установи VB-Cable — без него смешивание работать не будет. ' +
        'После установки выбери «CABLE Input» здесь, в Brimtala, а «CABLE Output» укажи микрофоном в Discord/Zoom.',
      link: true,
      hint:
        'Windows: Настройки звука → Запись → выбери это устройство → «Прослушать это устройство», либо просто открой ' +
        'Discord/Zoom, выбери это устройство микрофоном и посмотри на индикатор громкости.',
    },
    {
      system: 'linux' as const,
      info:
        'Если в списке выше такого устройства нет, создай его командой в терминале ' +
        `pactl load-module module-null-sink sink_name=cable "sink_properties='device.description=\\"CABLE Input\\"'"` +
        ' — без него ' +
        'смешивание работать не будет. После этого выбери «CABLE Input» здесь, в Brimtala, а «Monitor of CABLE Input» ' +
        'укажи микрофоном в Discord/Zoom.',
      link: false,
      hint:
        'Linux: pavucontrol → Устройства ввода (все) → «Monitor of CABLE Input» → индикатор уровня, либо просто открой ' +
        'Discord/Zoom, выбери «Monitor of CABLE Input» микрофоном и посмотри на индикатор громкости.',
    },
  ])('on $system name the system\'s own cable and tools', async ({ system, info, link, hint }) => {
    runOn(system);
    renderDialog({ settings: MIXING });
    expect(document.querySelector('.settings-info')!.textContent).toBe(INFO_START + info);
    expect(screen.queryByRole('link', { name: 'VB-Cable' }) !== null).toBe(link);
    await onFakeClock(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Проверить смешивание' }));
      await advance(0);
      expect(screen.getByText(/^Сейчас в выбранное устройство/).textContent).toBe(HINT_START + hint);
    });
  });
});

describe('SettingsDialog "Готово" in normal mode', () => {
  it.each([
    [
      'mixing off: closes the mixer\'s streams and closes',
      DEFAULT_SETTINGS,
      [['configure_mixer', { micDevice: null, virtualDevice: null }]],
    ],
    [
      'mixing on: configures the mixer, then the gain, and closes',
      { ...MIXING, micGain: 1.2 },
      [
        ['configure_mixer', { micDevice: 'Mic', virtualDevice: 'CABLE Input' }],
        ['set_mic_gain', { gain: 1.2 }],
      ],
    ],
  ])('%s', async (_label, settings, sent) => {
    const { user, onClose } = renderDialog({ settings });
    await user.click(screen.getByRole('button', { name: 'Готово' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(backend.commands().map((c) => [c.op, c.args])).toEqual(sent);
  });

  it.each([
    ['the microphone', MIC],
    ['the virtual device', VIRTUAL],
  ])('with %s cleared, lets both mixing devices go', async (_what, label) => {
    const { user, onClose } = renderDialog({ settings: MIXING });
    await user.selectOptions(screen.getByLabelText(label), '');
    await user.click(screen.getByRole('button', { name: 'Готово' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(backend.commands().map((c) => [c.op, c.args])).toEqual([
      ['configure_mixer', { micDevice: null, virtualDevice: null }],
    ]);
  });

  it.each([
    ['configure_mixer', ['configure_mixer']],
    ['set_mic_gain', ['configure_mixer', 'set_mic_gain']],
  ])('stays open with the error when %s is refused', async (refused, sent) => {
    backend.refuse(refused, 'Микрофон не настроен');
    const { user, onClose } = renderDialog({ settings: MIXING });
    await user.click(screen.getByRole('button', { name: 'Готово' }));
    expect(await screen.findByText('Не получилось включить микширование: Микрофон не настроен')).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
    expect(backend.commands().map((c) => c.op)).toEqual(sent);
    // The line goes away with the next attempt.
    backend.answer(refused, null);
    await user.click(screen.getByRole('button', { name: 'Готово' }));
    expect(screen.queryByText(/Не получилось включить микширование/)).toBeNull();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('closes on "Закрыть" and on the overlay, but not on a click inside the card, sending nothing', async () => {
    const { user, onClose } = renderDialog({ settings: MIXING });
    await user.click(screen.getByRole('heading', { name: 'Настройки звука' }));
    expect(onClose).not.toHaveBeenCalled();
    await user.click(screen.getByRole('button', { name: 'Закрыть' }));
    await user.click(document.querySelector('.modal-overlay')!);
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(backend.commands()).toEqual([]);
  });
});

describe('SettingsDialog in first-run mode', () => {
  it('cannot be dismissed', async () => {
    const { user, onClose } = renderDialog({ mandatory: true });
    expect(screen.getByRole('heading', { name: 'Первая настройка Brimtala' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Закрыть' })).toBeNull();
    await user.click(document.querySelector('.modal-overlay')!);
    expect(onClose).not.toHaveBeenCalled();
  });

  it('checks the devices while busy, then completes 600 ms after the check mark', async () => {
    const test = deferred();
    backend.answer('play_test_sound', () => test.promise);
    const { onClose } = renderDialog({ mandatory: true, settings: MIXING });
    await onFakeClock(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Готово' }));
      await advance(0);
      const busy = screen.getByRole('button', { name: 'Проверяем устройства…' }) as HTMLButtonElement;
      expect(busy.disabled).toBe(true);
      expect(backend.sent('configure_mixer')).toEqual([]); // the test sound comes first
      test.reject('no device'); // ignored
      await advance(0);
      expect(screen.getByRole('button', { name: 'Готово ✓' })).toBeTruthy();
      await advance(599);
      expect(onClose).not.toHaveBeenCalled();
      await advance(1);
      expect(onClose).toHaveBeenCalledTimes(1);
    });
    expect(backend.commands().map((c) => c.op)).toEqual(['play_test_sound', 'configure_mixer', 'set_mic_gain']);
  });
});
